"""What the live session records through the module's coverage probes and registry proxies, read
back from collectors: the probe switch the session installs, reads of registry entries and of
whole registries, reads made while a registry literal is being built, and the warning when
nothing records. Each case runs in a fresh interpreter (see test_live_session)."""
import os
import unittest

from test_live_session import Case, write

REGMOD = """\
    X = 0
    def handler_a():
        return 1
    def handler_b():
        return 2
    def handler_c():
        return 3
    REG = {
        "a": handler_a,
        "b": handler_b,
        "c": handler_c,
    }
    ALIASES = {
        "x": (REG["a"],),
        "y": (REG["b"],),
        "z": (REG["c"],),
    }
    FIRST = REG["a"]
    """
REG_LINE, A_LINE, B_LINE, C_LINE, ALIASES_LINE, FIRST_LINE = 8, 9, 10, 11, 13, 18

class ProbeSwitchTest(Case):
    def test_engine_switches_the_session_probes(self):
        write(self.root, "fmod.py", "def f(x):\n    y = x + 1\n    return y\n")
        res, _ = self.run_script("""
            s = kit.LiveSession(ROOT)
            loader.install(s)
            import fmod
            probes = [c for c in fmod.f.__code__.co_consts if type(c).__name__ == "ProbeJ4"]
            armed = lambda: [kit.probe_state(p)[4] for p in probes]
            before = armed()
            n = s.collect_start("t1")
            fmod.f(1)
            after_hit = armed()
            got = s.collect_finish(n)
            kit.reinstrument()
            out(flags=[kit.probe_state(p)[2] for p in probes], before=before, after_hit=after_hit,
                rearmed=armed(), got=got)
            """)
        self.assertEqual(res["flags"], [0x09, 0x08])  # the entry probe, then a later line
        self.assertEqual(res["before"], [True, True])
        self.assertEqual(res["after_hit"], [False, False])
        self.assertEqual(res["got"], {"units": [1], "recursive": []})
        # Only the engine's switch re-arms: the entry probe is on again, the later line stays off.
        self.assertEqual(res["rearmed"], [True, False])


class PlacedProbesTest(Case):
    """Probes placed on a module's text without running it (as the master does for a changed
    module no process loaded) must be those its load makes, in the same order: the baseline's
    hits go onto them, and a worker that loads the module later numbers its hits the same."""

    TEXT = ("# a comment first\n\nimport os\n\n\nclass Box:\n    kind = 'box'\n\n    def size(self, n):\n"
            "        if n > 2:\n            return [i * 2\n                    for i in range(n)]\n        return n\n\n\n"
            "def plain():\n    return os.sep\n")

    def test_placed_probes_are_the_loads(self):
        write(self.root, "box.py", self.TEXT)
        placed, _ = self.run_script("""
            s = kit.LiveSession(ROOT)
            path = os.path.join(ROOT, "box.py")
            out(placed=s.place_probes(path), loaded="box" in sys.modules)
            """)
        loaded, _ = self.run_script("""
            s = kit.LiveSession(ROOT)
            loader.install(s)
            import box
            out(offsets=s.probe_offsets(s.module_hash(os.path.join(ROOT, "box.py"))))
            """)
        self.assertFalse(placed["loaded"])
        self.assertTrue(loaded["offsets"])
        self.assertEqual(placed["placed"], loaded["offsets"])

    def test_text_that_does_not_compile_gets_none(self):
        write(self.root, "broken.py", "def f(:\n    return 1\n")
        res, _ = self.run_script("""
            s = kit.LiveSession(ROOT)
            path = os.path.join(ROOT, "broken.py")
            out(placed=s.place_probes(path), offsets=s.probe_offsets(s.module_hash(path)))
            """)
        self.assertIsNone(res["placed"])
        self.assertEqual(res["offsets"], [])


class HookedClassTest(Case):
    def test_instantiation_records_the_class(self):
        write(self.root, ".vorn/config.yaml", "project:\n  timezone: UTC\n  detect_new_overrides: true\n")
        write(self.root, "base.py", "class Point:\n    def __init__(self, x, y):\n        self.x = x\n")
        write(self.root, "hooked.py", "from base import Point as Base\n\n\nclass Point(Base):\n    pass\n")
        res, _ = self.run_script("""
            s = kit.LiveSession(ROOT)
            loader.install(s)
            import hooked
            n = s.collect_start("t1")
            hooked.Point(1, 2)
            first = s.collect_finish(n)
            n = s.collect_start("t2")
            hooked.Point(3, 4)
            second = s.collect_finish(n)
            out(new_hook="__new__" in vars(hooked.Point), first=first, second=second)
            """)
        self.assertTrue(res["new_hook"])
        # hooked.Point's body (line 4, through its NewHook); base.Point's constructor and body
        # (lines 2 and 1, through the constructor's own probe), again in the next test.
        for got in (res["first"], res["second"]):
            self.assertEqual(got, {"units": [1, 2, 4], "recursive": []})


class RegistryReadTest(Case):
    def setUp(self):
        super().setUp()
        write(self.root, "regmod.py", REGMOD)

    def test_entry_and_whole_registry_reads(self):
        res, _ = self.run_script("""
            s = kit.LiveSession(ROOT)
            loader.install(s)
            import regmod
            n = s.collect_start("entry")
            regmod.REG["b"]
            entry = s.collect_finish(n)
            n = s.collect_start("whole")
            list(regmod.REG.values())
            sorted(regmod.REG)
            whole = s.collect_finish(n)
            out(proxied=type(regmod.REG).__name__, entry=entry, whole=whole)
            """)
        self.assertEqual(res["proxied"], "DictProxy")
        self.assertEqual(res["entry"], {"units": [B_LINE], "recursive": []})
        self.assertEqual(res["whole"], {"units": [], "recursive": [REG_LINE]})

    def test_reads_while_a_registry_literal_is_built_record_nothing(self):
        # ALIASES is itself a registry literal built from REG's entries: its unit initialises a
        # registry and records none of them; FIRST's unit reads REG and records entry "a". Run
        # outside an import span, each unit's reads go to its own collector.
        res, _ = self.run_script("""
            s = kit.LiveSession(ROOT)
            loader.install(s)
            import regmod, ast
            # The module's source run as the loader runs it, here in the main root context.
            path = os.path.join(ROOT, "regmod.py")
            h = s.module_hash(path)
            tree = ast.parse(open(path).read())
            s.inject_ast_hooks(tree, h)
            exec(s.instrument_module_code(compile(tree, path, "exec"), h), {"__name__": "regmod_body"})
            out(aliases=s.unit_collector(h, %d), first=s.unit_collector(h, %d))
            """ % (ALIASES_LINE, FIRST_LINE))
        self.assertIsNone(res["aliases"])
        self.assertEqual(res["first"], {"units": [A_LINE], "recursive": []})

    def test_missing_collector_warning(self):
        # A test process's main root reports a read that nothing records, with the registry's
        # position; an application's main root serving no caller does not.
        res, p = self.run_script("""
            s = kit.LiveSession(ROOT)
            loader.install(s)
            import regmod
            sys.stderr.write("--- test process\\n")
            regmod.REG["a"]
            kit.app_coverage()
            sys.stderr.write("--- application\\n")
            regmod.REG["b"]
            out(done=True)
            """)
        self.assertTrue(res["done"])
        path = os.path.join(self.root, "regmod.py")
        test_part, app_part = p.stderr.split("--- test process\n", 1)[1].split("--- application\n", 1)
        self.assertIn(f'File "{path}", line {REG_LINE}', test_part)
        self.assertIn("Cannot record registry access: no active collector", test_part)
        self.assertNotIn("Cannot record registry access", app_part)


if __name__ == "__main__":
    unittest.main()
