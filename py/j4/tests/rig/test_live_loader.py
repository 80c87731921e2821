"""The live loader: modules without analysable source come from the running interpreter, with
the names of their namespace; where a module would be found; and the session lock taken from
Python while an engine thread loads a module holding it."""
import os
import subprocess
import sys
import tempfile
import textwrap
import types
import unittest

import _vorn_j4_rig as rig

HERE = os.path.dirname(os.path.abspath(__file__))


def make_project(root):
    os.makedirs(os.path.join(root, ".vorn"))
    with open(os.path.join(root, ".vorn", "config.yaml"), "w") as f:
        f.write("project:\n  timezone: UTC\n")


class LiveLoaderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.project = os.path.realpath(os.path.join(cls.tmp.name, "proj"))
        cls.outside = os.path.realpath(os.path.join(cls.tmp.name, "outside"))
        make_project(cls.project)
        os.makedirs(os.path.join(cls.outside, "nspkg_j4"))
        with open(os.path.join(cls.outside, "nspkg_j4", "leaf.py"), "w") as f:
            f.write("X = 1\n")
        with open(os.path.join(cls.project, "projmod_j4.py"), "w") as f:
            f.write("def f():\n    return 1\n")
        sys.path[:0] = [cls.project, cls.outside]
        rig.loader_open(cls.project)

    @classmethod
    def tearDownClass(cls):
        sys.path.remove(cls.project)
        sys.path.remove(cls.outside)
        cls.tmp.cleanup()

    def put(self, name, spec=None, **names):
        m = types.ModuleType(name)
        m.__spec__ = spec
        vars(m).update(names)
        sys.modules[name] = m
        self.addCleanup(sys.modules.pop, name, None)
        return m

    def test_kinds_and_paths(self):
        import nspkg_j4  # noqa: F401  a namespace package: no origin, one location
        import projmod_j4  # noqa: F401
        self.put("handmade_j4", VALUE=1)
        cases = [
            # name, kind, the logical path ends with, is a file path
            ("sys", "binary", ":sys", False),
            ("handmade_j4", "binary", ":handmade_j4", False),
            ("nspkg_j4", "binary", "nspkg_j4", True),
            ("projmod_j4", "source", "projmod_j4.py", True),
        ]
        for name, kind, tail, in_dir in cases:
            with self.subTest(name=name):
                got_kind, path, symbols = rig.loader_load(name)
                self.assertEqual(got_kind, kind)
                self.assertTrue(path.endswith(tail), path)
                self.assertEqual("/" in path, in_dir, path)
        # The namespace package maps its first location, outside any project.
        self.assertTrue(rig.loader_load("nspkg_j4")[1].endswith(self.outside.lstrip("/") + "/nspkg_j4"))

    def test_names_and_all(self):
        self.put("names_j4", A=1, B=2, __all__=["A", "MISSING"])
        vars(sys.modules["names_j4"])[1] = "a non-str key"
        _, _, symbols = rig.loader_load("names_j4")
        self.assertEqual(symbols["A"], 1)
        self.assertEqual(symbols["B"], 0)
        self.assertNotIn("MISSING", symbols)
        self.assertIn("__all__", symbols)
        self.assertEqual(len([k for k in symbols if not isinstance(k, str)]), 0)
        # A second load adds the names bound since, keeping the old symbols.
        sys.modules["names_j4"].C = 3
        self.assertEqual(rig.loader_load("names_j4")[2]["C"], 0)

    def test_failures(self):
        self.put("all_str_j4", A=1, __all__="A")
        self.put("all_int_j4", A=1, __all__=["A", 3])
        cases = [
            ("all_str_j4", "TypeError"),
            ("all_int_j4", "TypeError"),
            ("no_such_module_j4", "ModuleNotFoundError"),
        ]
        for name, exc in cases:
            with self.subTest(name=name):
                with self.assertRaises(RuntimeError) as cm:
                    rig.loader_load(name)
                self.assertIn(exc, str(cm.exception))

    def test_an_imported_module_is_not_imported_again(self):
        # A module only in sys.modules: importing it would fail.
        self.put("only_in_modules_j4", V=1)
        self.assertIn("V", rig.loader_load("only_in_modules_j4")[2])

    def test_find_module_origin(self):
        class Raising:
            @staticmethod
            def find_spec(name, path, target=None):
                raise RuntimeError("broken finder")

        import json
        sys.meta_path.insert(0, Raising)
        self.addCleanup(sys.meta_path.remove, Raising)
        self.assertEqual(rig.loader_origin("json", None), json.__file__)
        self.assertIsNone(rig.loader_origin("no_such_module_j4", None))
        self.assertEqual(rig.loader_origin("leaf", os.path.join(self.outside, "nspkg_j4")),
                         os.path.join(self.outside, "nspkg_j4", "leaf.py"))


# Run in a fresh interpreter: without the lock helper it never ends.
CONTENDED = textwrap.dedent("""
    import os, sys, tempfile, time
    import _vorn_j4_rig as rig
    with tempfile.TemporaryDirectory() as d:
        os.makedirs(os.path.join(d, ".vorn"))
        open(os.path.join(d, ".vorn", "config.yaml"), "w").write("project:\\n  timezone: UTC\\n")
        rig.loader_open(d)
        assert "colorsys" not in sys.modules
        rig.loader_engine_load("colorsys")
        loops = 0
        while not rig.loader_engine_done():
            rig.loader_lock_roundtrip()
            loops += 1
        assert "colorsys" in sys.modules
        print("done", loops)
""")


class LockContentionTest(unittest.TestCase):
    def test_engine_load_while_python_takes_the_lock(self):
        r = subprocess.run([sys.executable, "-c", CONTENDED], capture_output=True, text=True, timeout=120,
                           env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("done", r.stdout)


if __name__ == "__main__":
    unittest.main()


class TracebackCollectorTest(unittest.TestCase):
    def test_dump_of_this_thread(self):
        before = set(os.listdir(tempfile.gettempdir()))
        text = rig.tracebacks_dump()
        if text is None:
            self.skipTest("the interpreter exports no traceback dump function")
        self.assertIn("test_dump_of_this_thread", text)
        self.assertIn(os.path.basename(__file__), text)
        # Nothing is made in the shared temporary directory (tests running beside this one
        # make their own entries there: only a file of the dump's counts).
        made = set(os.listdir(tempfile.gettempdir())) - before
        self.assertEqual({name for name in made if "traceback" in name.lower()}, set())

    def test_stub_dumps(self):
        cap = 1 << 20
        cases = [
            # bytes written, message, expected length (None: nothing)
            (0, None, 0),
            (100, None, 100),
            (cap, None, cap),
            (cap + 5000, None, cap),
            (100, "interpreter gone", None),
        ]
        for size, message, want in cases:
            with self.subTest(size=size, message=message):
                got = rig.tracebacks_stub(size, message)
                self.assertEqual(None if got is None else len(got), want)
