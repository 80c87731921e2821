"""Real programs probed: CPython's own tests of the language's control flow and pyflakes'
suite give the same outcome per test probed as plain; in the same run, the lines whose
probes fired equal the lines sys.settrace saw, per original code object; every standard
library module pairs with its analysed tree."""
import glob
import json
import os
import subprocess
import sys
import sysconfig
import tempfile
import unittest

import _vorn_j4_rig as rig

HERE = os.path.dirname(os.path.abspath(__file__))
# Sanitizer runs look for memory faults: a few modules suffice there.
QUICK = os.environ.get("VORN_RIG_STDLIB_STRIDE", "1") != "1"

BEHAVIOUR = ["test_grammar", "test_exceptions", "test_generators", "test_coroutines", "test_patma", "test_with",
             "test_contextlib", "test_contextlib_async", "test_scope", "test_raise", "test_yield_from",
             "test_asyncgen", "test_sys_settrace", "test_traceback", "test_frame", "test_trace", "test_listcomps",
             "test_setcomps", "test_dictcomps", "test_exception_group", "test_except_star"]
# Modules that set tracers of their own are left out of the line comparison.
LINES = [m for m in BEHAVIOUR if m not in ("test_sys_settrace", "test_trace", "test_frame")]
if QUICK:
    BEHAVIOUR = ["test_grammar", "test_with", "test_raise"]
    LINES = ["test_grammar", "test_raise"]


def present(modules):
    test_dir = os.path.join(sysconfig.get_paths()["stdlib"], "test")
    return ["test." + m for m in modules if os.path.exists(os.path.join(test_dir, m + ".py"))]


def run(*args):
    # Its own working directory: some suites write files there (test_trace's cover files), and
    # the interpreters' runs go on side by side.
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "report.json")
        proc = subprocess.run([sys.executable, os.path.join(HERE, "probed_suite.py"), *args[:-1], out, *args[-1]],
                              cwd=tmp, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=900)
        if proc.returncode != 0:
            raise AssertionError(proc.stderr.decode(errors="replace")[-3000:])
        with open(out) as f:
            return json.load(f)


def pyflakes_test_modules(test):
    try:
        import pyflakes.test
    except ImportError:
        test.skipTest("no pyflakes for this interpreter")
    names = sorted(os.path.basename(p)[:-3] for p in glob.glob(os.path.join(pyflakes.test.__path__[0], "test_*.py")))
    return ["pyflakes.test." + n for n in names]


def differing(plain, probed):
    names = sorted(set(plain["outcomes"]) | set(probed["outcomes"]))
    return [(n, plain["outcomes"].get(n), probed["outcomes"].get(n)) for n in names
            if plain["outcomes"].get(n) != probed["outcomes"].get(n)]


class SuiteTest(unittest.TestCase):
    def test_cpython_tests_same_outcomes(self):
        modules = present(BEHAVIOUR)
        if not modules:
            self.skipTest("this interpreter has no test package")
        plain = run(modules)
        probed = run("--probe", modules)
        self.assertEqual(probed["missing"], plain["missing"])
        self.assertGreater(len(probed["outcomes"]), 50 if QUICK else 1000)
        diffs = differing(plain, probed)
        self.assertEqual(diffs, [], "\n".join(f for f in probed["failures"] if any(f.startswith(d[0]) for d in diffs)))

    def test_fired_probes_equal_traced_lines(self):
        modules = present(LINES)
        if not modules:
            self.skipTest("this interpreter has no test package")
        judged = 0
        for module in modules:
            with self.subTest(module):
                report = run("--probe", "--lines", [module])
                self.assertEqual(report["line_diffs"], [])
                # 3.10's tracer misses some lines of generators closed and objects finalized
                # while an exception is handled; their probes fire.
                if sys.version_info >= (3, 11):
                    self.assertEqual(report["probes_only"], [])
                judged += report["code_objects"]
        self.assertGreater(judged, 100)

    def test_pyflakes_same_outcomes(self):
        modules = pyflakes_test_modules(self)
        plain = run(modules)
        probed = run("--probe", "--prefix=pyflakes", modules)
        self.assertGreater(len(plain["outcomes"]), 500)
        self.assertEqual(differing(plain, probed), [])


class StdlibTreeTest(unittest.TestCase):
    def test_every_module_pairs_with_its_analysed_tree(self):
        stdlib = sysconfig.get_paths()["stdlib"]
        stride = int(os.environ.get("VORN_RIG_STDLIB_STRIDE", "1"))
        checked = 0
        for path in sorted(glob.glob(os.path.join(stdlib, "*.py")))[::stride]:
            with open(path, "rb") as f:
                data = f.read()
            try:
                code = compile(data, path, "exec", dont_inherit=True)
                text = data.decode("utf-8")
            except (SyntaxError, ValueError, UnicodeDecodeError):
                continue
            new, mismatches = rig.instrument(code, True, text)
            self.assertEqual(mismatches, 0, path)
            self.assertEqual(new.co_consts[-2:], (code, "__vorn_instrumented__"), path)
            checked += 1
        self.assertGreater(checked, 20)


if __name__ == "__main__":
    unittest.main()
