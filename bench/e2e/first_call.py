#!/usr/bin/env python3
"""The first call of a test in a worker against plain pytest's first call, same session: how much
a worker forked from the vassal pays for the pages it shares with it (a test timed against a
deadline, such as a property test's first example, sees exactly this). Uses the Release build in
$VORN_BUILD_DIR (default build/release).

    first_call.py [--reps 5] [--workers 4]

Two workloads, each timed inside the first test a process runs: 2,000 project functions called
once each, and one hypothesis example (skipped without hypothesis). Runs alternate (plain
pytest in one process, `--vorn --vorn-workers=N`); per round the slowest worker's first call
is compared with plain's. Prints each round with the 1-minute load, then the medians.
"""

import argparse
import glob
import os
import shutil
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "e2e"))

import test_parity as parity  # noqa: E402

FUNCTIONS = 2000
TESTS = 24

TEST_MODULE = '''import os
import time

from pkg import many

try:
    from hypothesis import given, settings, strategies as st
except ImportError:
    given = None


def _out(name, seconds):
    with open(os.path.join(os.environ["FIRST_CALL_OUT"], f"{name}-{os.getpid()}"), "a") as f:
        f.write(f"{seconds * 1000:.3f}\\n")


if given is not None:
    @settings(max_examples=1, deadline=None, database=None)
    @given(st.lists(st.integers()), st.text())
    def _example(xs, s):
        assert many.f1(len(xs)) >= 1


def _measure():
    t = time.perf_counter()
    for f in many.ALL:
        f(1)
    _out("project", time.perf_counter() - t)
    if given is not None:
        t = time.perf_counter()
        _example()
        _out("hypothesis", time.perf_counter() - t)
'''


def make_source(root):
    os.makedirs(os.path.join(root, "pkg"))
    os.makedirs(os.path.join(root, "tests"))
    open(os.path.join(root, "pkg", "__init__.py"), "w").close()
    with open(os.path.join(root, "pkg", "many.py"), "w") as f:
        for i in range(FUNCTIONS):
            f.write(f"def f{i}(x):\n    y = x + {i}\n    return y\n\n\n")
        f.write("ALL = [" + ", ".join(f"f{i}" for i in range(FUNCTIONS)) + "]\n")
    with open(os.path.join(root, "tests", "test_first.py"), "w") as f:
        f.write(TEST_MODULE)
        for i in range(TESTS):
            f.write(f"\n\ndef test_{i}():\n    _measure()\n")
    with open(os.path.join(root, "pytest.ini"), "w") as f:
        f.write("[pytest]\n")


def firsts(out, what):
    """The first value each process wrote."""
    values = []
    for path in glob.glob(os.path.join(out, f"{what}-*")):
        with open(path) as f:
            values.append(float(f.read().split()[0]))
    return values


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--workers", type=int, default=4)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="first-call-bench-")
    source = os.path.join(work, "source")
    make_source(source)
    project = parity.Project("/usr/bin/python3", os.path.join(work, "run"), source=source)
    kinds = (("plain", ("-p", "no:xdist")), ("vorn", ("--vorn", f"--vorn-workers={a.workers}")))
    extra = {w: [] for w in ("project", "hypothesis")}
    try:
        project.pytest("--vorn", f"--vorn-workers={a.workers}")  # the daemon's start is not measured
        for rep in range(a.reps):
            got = {}
            for kind, args in kinds:
                out = os.path.join(work, f"out-{kind}-{rep}")
                os.makedirs(out)
                rc, text = project.pytest("-q", *args, env={"FIRST_CALL_OUT": out})
                if rc != 0:
                    raise SystemExit(f"{kind}: exit status {rc}\n{text[-3000:]}")
                got[kind] = {w: firsts(out, w) for w in extra}
            line = []
            for w in extra:
                if not got["plain"][w]:
                    continue
                plain, slowest = got["plain"][w][0], max(got["vorn"][w])
                extra[w].append(slowest - plain)
                line.append(f"{w}: plain {plain:.1f} ms, workers {sorted(round(v, 1) for v in got['vorn'][w])}")
            print(f"round {rep + 1}: " + "; ".join(line) + f"  load {os.getloadavg()[0]:.1f}", flush=True)
    finally:
        project.down()
        shutil.rmtree(work, ignore_errors=True)
    for w, values in extra.items():
        if values:
            print(f"{w}: the slowest worker's first call beyond plain's, median of {len(values)} rounds: "
                  f"{statistics.median(values):+.1f} ms (range {min(values):+.1f} .. {max(values):+.1f})")
    print(f"load {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
