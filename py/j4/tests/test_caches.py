"""Cache-aware tracking (vorn.caches): the caches of project functions are emptied before each
test, so a test served from an entry an earlier test filled still runs the function's body."""
import functools
import os
import sys
import tempfile
import textwrap
import unittest

from vorn import caches


class CachesTest(unittest.TestCase):
    def test_project_caches_are_cleared_library_caches_kept(self):
        original = functools.lru_cache
        with tempfile.TemporaryDirectory() as d:
            project, lib = os.path.join(d, "proj"), os.path.join(d, "proj", ".venv", "lib")
            os.makedirs(lib)
            try:
                caches.install(project)
                forms = textwrap.dedent("""
                    import functools
                    calls = []

                    @functools.lru_cache(maxsize=None)
                    def bare(x):
                        calls.append(("bare", x)); return x

                    @functools.lru_cache
                    def no_parens(x):
                        calls.append(("no_parens", x)); return x

                    @functools.cache
                    def cached(x):
                        calls.append(("cached", x)); return x
                    """)
                mods = {}
                for where, name in ((project, "cmod_project"), (lib, "cmod_library")):
                    with open(os.path.join(where, name + ".py"), "w") as f:
                        f.write(forms)
                    sys.path.insert(0, where)
                    try:
                        mods[where] = __import__(name)
                    finally:
                        sys.path.remove(where)
                for m in mods.values():
                    for fn in (m.bare, m.no_parens, m.cached):
                        self.assertEqual(fn(1), 1)
                caches.clear()
                for m in mods.values():
                    for fn in (m.bare, m.no_parens, m.cached):
                        fn(1)
                names = ["bare", "no_parens", "cached"]
                # the project's bodies ran again after clear(); the library's answered from the cache
                self.assertEqual([c[0] for c in mods[project].calls], names + names)
                self.assertEqual([c[0] for c in mods[lib].calls], names)
            finally:
                functools.lru_cache = original
                caches._original = None
                for name in ("cmod_project", "cmod_library"):
                    sys.modules.pop(name, None)


if __name__ == "__main__":
    unittest.main()
