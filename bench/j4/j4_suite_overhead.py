"""Wall time of running pyflakes' test suite (modules imported beforehand) plain, probed (every module of pyflakes instrumented,
entry probes re-armed after each test as the engine does after a collection) and under
coverage.py's C tracer, in interleaved runs; prints the minimum of each and the ratios.
Run by hand, not in CI:

    PYTHONPATH=build/release/py/j4/tests/rig/cp311:py/j4/tests/rig \\
        /usr/bin/python3 bench/j4/j4_suite_overhead.py [RUNS]
"""
import glob
import os
import subprocess
import sys

RUNNER = r'''
import sys, time, unittest
sys.argv = ["x"]
mode = %r
modules = %r
if mode == "probed":
    import probed_suite, _vorn_j4_rig as rig
    sys.meta_path.insert(0, probed_suite.ProbingFinder([], ["pyflakes."]))

    class Result(unittest.TestResult):
        def stopTest(self, test):
            super().stopTest(test)
            rig.rearm()
else:
    Result = unittest.TestResult
if mode == "coverage":
    import coverage
    cov = coverage.Coverage(data_file=None, branch=False)
    cov.start()
suite = unittest.defaultTestLoader.loadTestsFromNames(modules)  # imports (and probes) first
start = time.perf_counter()
result = Result()
suite.run(result)
elapsed = time.perf_counter() - start
if mode == "coverage":
    cov.stop()
assert result.testsRun > 500 and not result.errors, (result.testsRun, result.errors[:1])
print(elapsed)
'''


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    import pyflakes.test
    names = sorted(os.path.basename(p)[:-3] for p in glob.glob(os.path.join(pyflakes.test.__path__[0], "test_*.py")))
    modules = ["pyflakes.test." + n for n in names]
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "py", "j4", "tests", "rig")
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [env.get("PYTHONPATH"), here]))
    best = {}
    for _ in range(runs):
        for mode in ("plain", "probed", "coverage"):
            out = subprocess.run([sys.executable, "-c", RUNNER % (mode, modules)], env=env, check=True,
                                 capture_output=True, text=True).stdout
            best[mode] = min(best.get(mode, float("inf")), float(out.split()[-1]))
    for mode, t in best.items():
        print(f"{mode:9s} {t:.3f} s  {t / best['plain']:.3f}x plain")


if __name__ == "__main__":
    main()
