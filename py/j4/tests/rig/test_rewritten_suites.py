"""Real programs rewritten by both syntax-tree passes (a copy of the package that the rig's
hook session analyses): pyflakes' suite and part of networkx's give the same outcome per
test as unrewritten, and for pyflakes the lines traced per code object are the same."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from test_suites import HERE, QUICK, differing, pyflakes_test_modules, run


class RewrittenSuiteTest(unittest.TestCase):
    def test_pyflakes_rewritten(self):
        modules = pyflakes_test_modules(self)
        plain = run("--copy", "--trace", "--prefix=pyflakes", modules)
        hooked = run("--copy", "--hooks", "--trace", "--prefix=pyflakes", modules)
        self.assertGreater(len(plain["outcomes"]), 500)
        self.assertGreater(hooked["rewritten"], 20)
        self.assertGreater(hooked["instantiations"], 100)
        self.assertEqual(differing(plain, hooked), [])
        self.assertEqual(traced_differences(plain, hooked), [])


    def test_networkx_rewritten(self):
        if QUICK:
            self.skipTest("sanitizer runs: pyflakes' suite suffices")
        try:
            import networkx
            import pytest  # noqa: F401
        except ImportError:
            self.skipTest("no networkx or pytest for this interpreter")
        src = os.path.dirname(networkx.__file__)
        with tempfile.TemporaryDirectory() as tmp:
            runs = []
            for hooks in (False, True):
                project = os.path.join(tmp, "project")  # the same path: test ids name it
                shutil.rmtree(project, ignore_errors=True)
                shutil.copytree(src, os.path.join(project, "networkx"), ignore=shutil.ignore_patterns("__pycache__"))
                out = os.path.join(tmp, f"outcomes{int(hooks)}.json")
                env = dict(os.environ, VORN_RIG_OUTCOMES=out, PYTHONDONTWRITEBYTECODE="1",
                           PYTHONPATH=os.pathsep.join([project, HERE, os.environ.get("PYTHONPATH", "")]))
                if hooks:
                    env["VORN_RIG_HOOKS"] = project
                proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "hooks_plugin", "-p",
                                       "no:cacheprovider", "--assert=plain",
                                       *[os.path.join(project, "networkx", d) for d in NETWORKX_DIRS]],
                                      cwd=tmp, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=900)
                if not os.path.exists(out):
                    raise AssertionError(proc.stderr.decode(errors="replace")[-3000:])
                with open(out) as f:
                    runs.append(json.load(f))
        plain, hooked = runs
        self.assertGreater(len(plain["outcomes"]), 1000)
        self.assertGreater(hooked["rewritten"], 50)
        self.assertEqual(differing(plain, hooked), [])


# Graph classes and views, generators, shortest paths and the readers and writers.
NETWORKX_DIRS = ["classes", "generators", "algorithms/shortest_paths", "readwrite"]


def traced_differences(plain, other):
    keys = sorted(set(plain["traced"]) | set(other["traced"]))
    return [(k, plain["traced"].get(k), other["traced"].get(k)) for k in keys
            if plain["traced"].get(k) != other["traced"].get(k)]


if __name__ == "__main__":
    unittest.main()
