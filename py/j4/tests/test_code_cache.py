"""The loader's code cache: a module loaded again with the same content hash is not compiled
again (the session's instrumentation still runs); a new hash, a session tree pass, or an
interpreter that writes no bytecode compile as before."""
import importlib.util
import os
import sys
import tempfile
import unittest
from unittest import mock

from vorn.sensor import loader


class FakeSession:
    """The loader's side of the session: a content hash per load, no tree passes unless asked."""

    def __init__(self, module_hash, hooks=False):
        self.module_hash = module_hash
        self.hooks = hooks
        self.instrumented = 0

    def start_module_load(self, spec):
        return object(), self.module_hash

    def wants_ast_hooks(self, module_hash):
        return self.hooks

    def inject_ast_hooks(self, tree, module_hash):
        pass

    def instrument_module_code(self, code, module_hash):
        self.instrumented += 1
        return code

    def finish_module_load(self, span, namespace, module_hash):
        pass


class CodeCacheTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.path = os.path.join(tmp.name, "mod_cached.py")
        with open(self.path, "w") as f:
            f.write("VALUE = 40 + 2\n")
        # The cache lives outside the project: PYTHONDONTWRITEBYTECODE (which keeps bytecode
        # out of the project's folders) does not turn it off.
        patch = mock.patch.object(sys, "dont_write_bytecode", True)
        patch.start()
        self.addCleanup(patch.stop)
        loader._code_cache = loader.CodeCache(os.path.join(tmp.name, "cache"))
        self.addCleanup(setattr, loader, "_code_cache", None)

    def load(self, session):
        """One load of the module; the number of compile calls it made."""
        calls = []
        real = compile

        def counting(*args, **kwargs):
            calls.append(args[1])
            return real(*args, **kwargs)

        spec = importlib.util.spec_from_file_location("mod_cached", self.path,
                                                      loader=loader.SessionLoader(session, "mod_cached", self.path))
        module = importlib.util.module_from_spec(spec)
        with mock.patch.object(loader, "compile", counting, create=True):
            spec.loader.exec_module(module)
        self.assertEqual(module.VALUE, 42)
        return len(calls)

    def test_same_hash_loads_without_compiling(self):
        s = FakeSession(1234)
        self.assertEqual(self.load(s), 1)
        cached = loader._code_cache.file_for(self.path)
        self.assertTrue(os.path.exists(cached))
        self.assertFalse(cached.startswith(os.path.dirname(self.path) + os.sep + "__pycache__"))
        self.assertEqual(self.load(s), 0)
        self.assertEqual(s.instrumented, 2, "instrumentation is never cached")
        # Another content hash (the file changed): compiled again, and that one kept.
        self.assertEqual(self.load(FakeSession(5678)), 1)
        self.assertEqual(self.load(FakeSession(5678)), 0)

    def test_no_cache_cases(self):
        cases = [
            ("a session tree pass", dict(hooks=True)),
        ]
        for label, session_args in cases:
            with self.subTest(label):
                os.makedirs(os.path.dirname(loader._code_cache.file_for(self.path)), exist_ok=True)
                cached = loader._code_cache.file_for(self.path)
                if os.path.exists(cached):
                    os.unlink(cached)
                self.assertEqual(self.load(FakeSession(99, **session_args)), 1)
                self.assertEqual(self.load(FakeSession(99, **session_args)), 1)

    def test_damaged_cache_file_is_a_miss(self):
        s = FakeSession(7)
        self.assertEqual(self.load(s), 1)
        cached = loader._code_cache.file_for(self.path)
        with open(cached, "r+b") as f:
            data = f.read()
            f.seek(0)
            f.write(data[: len(data) // 2])
            f.truncate()
        self.assertEqual(self.load(s), 1)
        self.assertEqual(self.load(s), 0)


if __name__ == "__main__":
    unittest.main()
