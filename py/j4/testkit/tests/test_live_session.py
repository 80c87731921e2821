"""The live session through the test kit: the session context, the import hook, module loads
through the loader, resolution and its caches, the logging bridge, the session's lifetime and
the session lock taken while an engine thread loads a module. A process has one session and
one import hook, so every case runs its script in a fresh interpreter over a project tree in a
temporary directory."""
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

PRELUDE = """
import json, os, sys
ROOT = os.path.realpath(sys.argv[1])
sys.path.insert(0, ROOT)
import _vorn_j4_testkit as kit
from vorn.sensor import loader
def out(**kw):
    print("RESULT " + json.dumps(kw), flush=True)
"""


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(textwrap.dedent(text))
    return path


class Case(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.root = os.path.realpath(os.path.join(tmp.name, "proj"))
        write(self.root, ".vorn/config.yaml", "project:\n  timezone: UTC\n")

    def run_script(self, body, timeout=60, expect_ok=True, debug=False):
        script = write(self.root, "_case.py",
                       PRELUDE + ("kit.set_log_level(10)\n" if debug else "") + textwrap.dedent(body))
        env = None
        p = subprocess.run([sys.executable, script, self.root], capture_output=True, text=True, timeout=timeout,
                           cwd=self.root, env=env)
        if expect_ok and p.returncode != 0:
            self.fail(f"case failed ({p.returncode}):\n{p.stdout}\n{p.stderr}")
        results = {}
        for line in p.stdout.splitlines():
            if line.startswith("RESULT "):
                results.update(json.loads(line[7:]))
        return results, p


class LoaderTest(Case):
    def test_modules_through_the_loader(self):
        write(self.root, "pkg/__init__.py", """
            import json
            import importlib
            TUP = (1, 2.5, "x")
            FN = len
            LST = [1]
            from dataclasses import dataclass
            @dataclass(frozen=True)
            class Frozen:
                a: int = 1
            @dataclass
            class Open:
                a: int = 1
            FROZEN = Frozen()
            OPEN = Open()
            def late():
                return 1
            exec("import dyn_u56")  # only the running body shows this import
            """)
        write(self.root, "dyn_u56.py", "VALUE = 1\n")
        write(self.root, "bad.py", "import pkg\nFROZEN = pkg.Frozen()\nraise ValueError('boom')\n")
        res, _ = self.run_script("""
            s = kit.LiveSession(ROOT)
            finder = loader.install(s)
            s.install_hooks(s.import_hook)
            import pkg
            info = s.module_info(s.module_hash(os.path.join(ROOT, "pkg/__init__.py")))
            try:
                import bad
                raised = None
            except ValueError as e:
                raised = str(e)
            bad_info = s.module_info(s.module_hash(os.path.join(ROOT, "bad.py")))
            out(info=info, bad=bad_info, raised=raised, in_modules="bad" in sys.modules,
                dyn=s.module_info(s.module_hash(os.path.join(ROOT, "dyn_u56.py")))["state"])
            """)
        info = res["info"]
        self.assertEqual(info["state"], "FinishedExec")
        self.assertGreater(info["load_time_ns"], 0)
        self.assertIn("dyn_u56", info["imports"])  # an import made while the body ran
        self.assertIn("json", info["imports"])
        self.assertEqual(res["dyn"], "FinishedExec")
        for name in ("TUP", "FN", "FROZEN", "Frozen", "late"):
            self.assertIn(name, info["immutable"])
        for name in ("LST", "OPEN"):
            self.assertNotIn(name, info["immutable"])
        self.assertEqual(res["raised"], "boom")
        self.assertEqual(res["bad"]["state"], "FailedExec")
        self.assertNotIn("FROZEN", res["bad"]["immutable"])
        self.assertFalse(res["in_modules"])

    def test_modules_imported_before_the_session(self):
        # Imported before the hook (as pytest imports its own dependencies): adopted in place,
        # every kind of function the module made gets its probes and still works.
        write(self.root, "pkg/__init__.py", """
            import functools
            def offset(x):
                return x
            ZERO = offset(0)
            class Box:
                def size(self):
                    return 1
                @staticmethod
                def make():
                    return Box()
                def total(self):
                    return super().__repr__() and self.size()
            def deco(f):
                @functools.wraps(f)
                def w(*a):
                    return f(*a)
                return w
            @deco
            def wrapped():
                return 2
            def outer():
                def inner():
                    return 4
                return inner
            REG = {"f": lambda: 3}
            """)
        res, _ = self.run_script("""
            import pkg
            s = kit.LiveSession(ROOT)
            finder = loader.install(s)
            s.install_hooks(s.import_hook)
            from vorn.sensor import preloaded
            names = preloaded.adopt(s, skip=(loader.SessionLoader,))
            def probed(f):
                return any(type(c).__name__ == "ProbeJ4" for c in f.__code__.co_consts)
            fns = {"offset": pkg.offset, "size": pkg.Box.size, "make": pkg.Box.make, "total": pkg.Box.total,
                   "wrapped": pkg.wrapped.__wrapped__, "inner": pkg.outer(), "lambda": pkg.REG["f"]}
            info = s.module_info(s.module_hash(os.path.join(ROOT, "pkg/__init__.py")))
            out(names=names, state=info["state"], immutable=info["immutable"],
                probed={n: probed(f) for n, f in fns.items()},
                values=[pkg.offset(5), pkg.Box.make().size(), pkg.Box().total(), pkg.wrapped(), pkg.outer()(),
                        pkg.REG["f"]()])
            """)
        self.assertEqual(res["names"], ["pkg"])
        self.assertEqual(res["state"], "FinishedExec")
        self.assertIn("ZERO", res["immutable"])
        self.assertEqual(res["probed"], {n: True for n in res["probed"]})
        self.assertEqual(res["values"], [5, 1, 1, 2, 4, 3])

    def test_open_dataclass_stays_mutable_even_when_listed(self):
        write(self.root, "dc.py", """
            from dataclasses import dataclass
            @dataclass
            class Open:
                a: int = 1
            """)
        write(self.root, "user.py", "from dc import Open\nOPEN = Open()\nNUM = 3\n")
        res, _ = self.run_script("""
            import vorn.sensor.immutable_types as it
            import dc
            it.get_immutable_types = lambda: [dc.Open]
            s = kit.LiveSession(ROOT)
            loader.install(s)
            import user
            out(imm=s.module_info(s.module_hash(os.path.join(ROOT, "user.py")))["immutable"])
            """)
        self.assertNotIn("OPEN", res["imm"])
        self.assertIn("NUM", res["imm"])

    def test_import_hook(self):
        res, _ = self.run_script("""
            import builtins
            s = kit.LiveSession(ROOT)
            before = builtins.__import__
            s.install_hooks(s.import_hook)
            hooked = builtins.__import__ is not before
            os_mod = s.import_hook("os")
            try:
                s.import_hook("no_such_module_u56")
                missing = None
            except ModuleNotFoundError as e:
                missing = type(e).__name__
            try:
                s.install_hooks(s.import_hook)
                second = None
            except BaseException as e:
                second = str(e)
            s.uninstall_hooks()
            out(hooked=hooked, os=os_mod is os, missing=missing, second=second,
                restored=builtins.__import__ is before)
            """)
        self.assertEqual(res, {"hooked": True, "os": True, "missing": "ModuleNotFoundError",
                               "second": "Failed to set original_import", "restored": True})

    def test_should_instrument_origins(self):
        write(self.root, "mod.py", "X = 1\n")
        res, _ = self.run_script("""
            import importlib.machinery as m
            from types import SimpleNamespace as NS
            s = kit.LiveSession(ROOT)
            mod = os.path.join(ROOT, "mod.py")
            cases = {
                "project file": NS(origin=mod),
                "extension loader": NS(origin=mod, loader=m.ExtensionFileLoader("mod", mod)),
                "origin None": NS(origin=None),
                "relative path": NS(origin="mod.py"),
                "no origin": NS(),
                "list without str": NS(origin=[1, b"x"]),
                "list, first str decides": NS(origin=[1, mod, "relative.py"]),
                "list, first str relative": NS(origin=["relative.py", mod]),
                "stdlib": NS(origin=json.__file__),
            }
            out(**{k: s.should_instrument(v) for k, v in cases.items()})
            """)
        self.assertEqual(res, {
            "project file": True, "extension loader": False, "origin None": False, "relative path": False,
            "no origin": False, "list without str": False, "list, first str decides": True,
            "list, first str relative": False, "stdlib": False,
        })


    def test_tree_passes_through_the_loader(self):
        registry = """
            class A:
                pass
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
            """
        write(self.root, "regmod.py", registry)
        write(self.root, "plainmod.py", "X = 1\n")
        for overrides in (True, False):
            with self.subTest(detect_new_overrides=overrides):
                write(self.root, ".vorn/config.yaml",
                      f"project:\n  timezone: UTC\n  detect_new_overrides: {str(overrides).lower()}\n")
                res, _ = self.run_script("""
                    s = kit.LiveSession(ROOT)
                    loader.install(s)
                    import regmod
                    from vorn.sensor.j4 import VornProxyBase
                    wants = {m: s.wants_ast_hooks(s.module_hash(os.path.join(ROOT, m + ".py")))
                             for m in ("regmod", "plainmod")}
                    out(proxy=isinstance(regmod.REG, VornProxyBase), value=regmod.REG["b"](),
                        hooked="__new__" in vars(regmod.A), wants=wants)
                    """)
                self.assertEqual(res, {"proxy": True, "value": 2, "hooked": overrides,
                                       "wants": {"regmod": True, "plainmod": overrides}})

    def test_main_module(self):
        write(self.root, "script.py", "import json\nVALUE = 1\n")
        res, _ = self.run_script("""
            import importlib.util, types
            s = kit.LiveSession(ROOT)
            spec = importlib.util.spec_from_file_location("__main__", os.path.join(ROOT, "script.py"))
            module = types.ModuleType("__main__")
            span, h = s.start_module_load(spec)
            exec(compile(open(spec.origin).read(), spec.origin, "exec"), module.__dict__)
            s.finish_module_load(span, module, h)
            out(info=s.module_info(h))
            """)
        self.assertEqual(res["info"]["state"], "FinishedExec")
        self.assertIn("VALUE", res["info"]["immutable"])

    def test_import_during_a_request(self):
        write(self.root, "later.py", "X = 1\n")
        write(self.root, "early.py", "X = 1\n")
        write(self.root, "caller.py", "import json\n\n\ndef handler():\n    import later\n    return later.X\n")
        res, _ = self.run_script("""
            import vorn.integ.scoped_warnings as sw
            calls = []
            sw.collect_warning = lambda *a: calls.append([a[0].__name__, *a[1:]])
            s = kit.LiveSession(ROOT)
            s.set_app_process(True)
            loader.install(s)
            import caller  # at startup: no request
            s.serve_request("test_x")
            import early  # the main thread now serves the request
            caller.handler()
            out(calls=calls)
            """)
        caller = os.path.join(self.root, "caller.py")
        case = os.path.join(self.root, "_case.py")
        with open(case) as f:
            line = [i for i, text in enumerate(f, 1) if text.startswith("import early")][0]
        tail = ". Consider loading it during startup, or filter this warning if intentional."
        self.assertEqual(res["calls"], [
            ["VornRequestImportWarning", f"Import of early started during request test:test_x at {case}:{line}" + tail,
             case, line],
            ["VornRequestImportWarning", f"Import of later started during request test:test_x at {caller}:5" + tail,
             caller, 5],
        ])

    def test_unknown_hashes(self):
        write(self.root, "mod.py", "X = 1\n")
        res, _ = self.run_script("""
            import ast, importlib.util
            s = kit.LiveSession(ROOT)
            code = compile("X = 1", "x.py", "exec")
            def err(f):
                try:
                    f()
                except BaseException as e:
                    return type(e).__name__ + ": " + str(e)
            spec = importlib.util.spec_from_file_location("mod", os.path.join(ROOT, "mod.py"))
            span, h = s.start_module_load(spec)
            out(same=s.instrument_module_code(code, 0x1f) is code,
                inject=err(lambda: s.inject_ast_hooks(ast.parse("X = 1"), 0x1f)),
                finish=err(lambda: s.finish_module_load(span, None, 0x1f)),
                bad_hash=err(lambda: s.instrument_module_code(code, -1)))
            """)
        self.assertEqual(res, {
            "same": True,
            "inject": "ImportError: no source module with hash=1f",
            "finish": "InternalError: finish_module_load: no source module for hash=1f",
            "bad_hash": "OverflowError: argument 'module_hash' must be between 0 and 2**128 - 1",
        })

    def test_not_a_source_module(self):
        res, _ = self.run_script("""
            s = kit.LiveSession(ROOT)
            try:
                s.start_module_load(json.decoder.c_scanstring and __import__("_json"))
            except ImportError as e:
                out(err=str(e))
            """)
        self.assertEqual(res["err"], "Module is not a source module")


class ResolutionTest(Case):
    def test_cached_failures_and_release(self):
        res, _ = self.run_script("""
            import types
            s = kit.LiveSession(ROOT)
            m = types.ModuleType("handmade_u56")
            m.__spec__ = None
            def attempt():
                try:
                    return s.resolve(m)
                except BaseException as e:
                    return type(e).__name__ + ": " + str(e)
            first, second = attempt(), attempt()
            s.release_python_refs()
            third = attempt()
            out(first=first, second=second, third=third, json=s.resolve(json))
            """)
        self.assertTrue(res["first"].startswith("AttributeError"), res["first"])
        self.assertEqual(res["second"], "ImportError: Module cannot be resolved (cached)")
        self.assertTrue(res["third"].startswith("AttributeError"), res["third"])
        self.assertEqual(res["json"], "json")

    def test_reused_address_is_not_another_modules_entry(self):
        # Failed resolutions of short-lived module objects, then good modules made the same
        # way: an entry keyed by a freed object's address would hand them the old failure.
        res, _ = self.run_script("""
            import types
            s = kit.LiveSession(ROOT)
            failed = set()
            for i in range(300):
                m = types.ModuleType("gone_u56")
                m.__spec__ = None
                failed.add(id(m))
                try:
                    s.resolve(m)
                except BaseException:
                    pass
                del m
            wrong = 0
            for i in range(300):
                m = types.ModuleType("json")
                m.__spec__ = json.__spec__
                try:
                    s.resolve(m)
                except ImportError:
                    wrong += 1
            out(wrong=wrong, cached=s.cached_modules())
            """)
        self.assertEqual(res["wrong"], 0)

    def test_not_a_module(self):
        res, _ = self.run_script("""
            s = kit.LiveSession(ROOT)
            try:
                s.resolve(42)
            except ImportError as e:
                out(err=str(e))
            """)
        self.assertEqual(res["err"], "vorn: Module does not have __spec__ or __name__, cannot resolve")


class LifetimeTest(Case):
    def test_second_session_refused_and_hooks_after_release(self):
        write(self.root, "cls.py", "class C:\n    pass\n")
        write(self.root, "fn.py", "def f():\n    return 7\n")
        res, _ = self.run_script("""
            s = kit.LiveSession(ROOT)
            loader.install(s)
            import fn  # its function's probe fires first after the session is gone
            span, h = s.start_module_load(types_spec := __import__("importlib.util").util.spec_from_file_location(
                "cls", os.path.join(ROOT, "cls.py")))
            try:
                kit.LiveSession(ROOT)
                second = None
            except RuntimeError as e:
                second = str(e)
            s.close()
            import vorn.sensor.j4 as j4
            errors = []
            for call in (lambda: j4.__vorn_hook_class__(type("D", (), {}), 0, 0),
                         lambda: s.finish_module_load(span, None, h),
                         lambda: s.should_instrument(None)):
                try:
                    call()
                    errors.append(None)
                except BaseException as e:
                    errors.append(str(e))
            del span
            late_call = fn.f()
            again = kit.LiveSession(ROOT)
            out(second=second, errors=errors, again=again.config_fingerprint(), late_call=late_call)
            """)
        self.assertEqual(res["second"], "vorn: a session is already active in this process")
        self.assertEqual(res["errors"], ["SessionJ4 not installed"] * 3)
        self.assertTrue(res["again"].startswith("v6:"))
        self.assertEqual(res["late_call"], 7)

    def test_fingerprints(self):
        cases = [("", "v6:overrides=0,registry=1"),
                 ("  detect_new_overrides: true\n  hires_registry_tracking: false\n", "v6:overrides=1,registry=0"),
                 ("  detect_new_overrides: false\n  hires_registry_tracking: false\n", "v6:overrides=0,registry=0"),
                 ("  detect_new_overrides: true\n", "v6:overrides=1,registry=1")]
        for settings, want in cases:
            with self.subTest(settings=settings):
                write(self.root, ".vorn/config.yaml", "project:\n  timezone: UTC\n" + settings)
                res, _ = self.run_script("out(fp=kit.LiveSession(ROOT).config_fingerprint())")
                self.assertEqual(res["fp"], want)

    def test_immutable_types_must_not_be_a_str(self):
        res, _ = self.run_script("""
            import vorn.sensor.immutable_types as it
            it.get_immutable_types = lambda: "str"
            try:
                kit.LiveSession(ROOT)
            except TypeError as e:
                out(err=str(e))
            # Nothing stayed installed: a proper session can be built now.
            it.get_immutable_types = lambda: []
            out(ok=kit.LiveSession(ROOT).config_fingerprint())
            """)
        self.assertIn("str", res["err"])
        self.assertTrue(res["ok"].startswith("v6:"))


class EngineLockTest(Case):
    def test_engine_load_while_python_thread_asks(self):
        # The engine holds the session lock and waits for the interpreter while a Python
        # thread holding the interpreter asks for the session lock: the helper must give the
        # interpreter up while it waits. Without it the process hangs (the 20 s bound fails).
        write(self.root, "mod.py", "X = 1\n")
        res, _ = self.run_script("""
            import threading, time
            from types import SimpleNamespace as NS
            s = kit.LiveSession(ROOT)
            spec = NS(origin=os.path.join(ROOT, "mod.py"))
            stop = False
            count = 0
            def ask():
                global count
                while not stop:
                    s.should_instrument(spec)
                    count += 1
            t = threading.Thread(target=ask)
            t.start()
            while count == 0:
                time.sleep(0.001)
            s.engine_load_start("xml.dom.minidom")
            got = s.engine_load_join()
            stop = True
            t.join()
            out(got=got)
            """, timeout=20)
        self.assertEqual(res["got"], "binary:xml.dom.minidom")


class ContextTest(Case):
    def test_import_dirs(self):
        os.makedirs(os.path.join(self.root, "sub"))
        res, p = self.run_script("""
            import importlib.metadata
            sys.path[:0] = ["", ROOT, os.path.join(ROOT, "missing_dir"), "__editable__.x.finder.__path_hook__"]
            s = kit.LiveSession(os.path.join(ROOT, "sub"))
            out(dirs=s.import_dirs(), cwd=os.getcwd())
            """, debug=True)
        dirs = res["dirs"]
        self.assertEqual(dirs.count(self.root), 1)  # "" is the working directory, kept once
        self.assertNotIn(os.path.join(self.root, "missing_dir"), dirs)
        self.assertIn("Ignoring non-existing dir in sys.path: " + os.path.join(self.root, "missing_dir"), p.stderr)
        self.assertNotIn("__editable__", p.stderr)

    def test_ensure_dir_in_path(self):
        os.makedirs(os.path.join(self.root, "extra"))
        res, _ = self.run_script("""
            s = kit.LiveSession(ROOT)
            before = list(sys.path)
            s.ensure_dir_in_path(ROOT)  # already there
            same = sys.path == before
            s.ensure_dir_in_path(os.path.join(ROOT, "extra", "..", "extra"))
            out(same=same, first=sys.path[0], dirs=s.import_dirs()[0])
            """)
        extra = os.path.join(self.root, "extra")
        self.assertEqual(res, {"same": True, "first": extra, "dirs": extra})

    def test_editable_mapping(self):
        src = os.path.join(os.path.dirname(self.root), "elsewhere", "src")
        os.makedirs(os.path.join(src, "edpkg"))
        res, p = self.run_script(f"""
            import types
            mod = types.ModuleType("__editable___edpkg_finder")
            mod.MAPPING = {{"edpkg": {os.path.join(src, "edpkg")!r}, "odd": 5}}
            class Finder:
                @classmethod
                def find_spec(cls, *a):
                    return None
            Finder.__module__ = mod.__name__
            sys.modules[mod.__name__] = mod
            class Plain:
                @classmethod
                def find_spec(cls, *a):
                    return None
            sys.meta_path[:0] = [Finder, Plain]
            s = kit.LiveSession(ROOT)
            out(projects=s.project_dirs())
            """, debug=True)
        self.assertIn(src, res["projects"])
        self.assertIn("Ignoring non-path editable MAPPING target: 5", p.stderr)

    def test_real_editable_install(self):
        # pip's editable install of a package whose directory is mapped by the finder it writes.
        if "asan" in os.environ.get("LD_PRELOAD", ""):
            self.skipTest("pip under the sanitizer runtime takes minutes; the mapping case above covers the logic")
        outside = os.path.join(os.path.dirname(self.root), "edsrc")
        write(outside, "src/edpkg_u56/__init__.py", "X = 1\n")
        write(outside, "pyproject.toml", """
            [build-system]
            requires = ["setuptools>=64"]
            build-backend = "setuptools.build_meta"
            [project]
            name = "edpkg-u56"
            version = "0.1"
            [tool.setuptools.package-dir]
            "edpkg_u56" = "src/edpkg_u56"
            """)
        venv = os.path.join(os.path.dirname(self.root), "venv")
        made = subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", venv], capture_output=True)
        python = os.path.join(venv, "bin", "python")
        if made.returncode != 0:
            self.skipTest("no venv for this interpreter")
        pip = subprocess.run([python, "-m", "pip", "install", "-q", "--no-index", "--no-build-isolation", "-e",
                              outside], capture_output=True, text=True, timeout=120)
        if pip.returncode != 0:
            self.skipTest("no pip or setuptools for this interpreter: " + pip.stderr[-300:])
        script = write(self.root, "_case.py", PRELUDE + "kit.set_log_level(10)\nout(projects=kit.LiveSession(ROOT).project_dirs())\n")
        p = subprocess.run([python, script, self.root], capture_output=True, text=True, timeout=60, cwd=self.root,
                           env=dict(os.environ, PYTHONPATH=os.environ.get("PYTHONPATH", "")))
        self.assertEqual(p.returncode, 0, p.stderr)
        res = json.loads([line for line in p.stdout.splitlines() if line.startswith("RESULT ")][0][7:])
        self.assertIn(os.path.join(outside, "src"), res["projects"])
        self.assertNotIn("__editable__", "\n".join(line for line in p.stderr.splitlines() if "Ignoring" in line))

    def test_without_the_product_distribution(self):
        res, _ = self.run_script("""
            import importlib.metadata
            def version(name):
                raise importlib.metadata.PackageNotFoundError(name)
            importlib.metadata.version = version
            try:
                kit.LiveSession(ROOT)
            except importlib.metadata.PackageNotFoundError as e:
                out(err=type(e).__name__)
            """)
        self.assertEqual(res["err"], "PackageNotFoundError")


class LoggingTest(Case):
    def test_records(self):
        res, p = self.run_script("""
            import logging
            s = kit.LiveSession(ROOT)
            def rec(level, msg, args=()):
                return logging.LogRecord("u56.logger", level, __file__, 1, msg, args, None)
            s.log(rec(30, "plain %s", ("one",)))
            s.log(rec(30, "bad %d", ("x",)))
            s.log(rec(40, "with dump"), "Traceback line")
            s.log(rec(35, "custom level"))
            s.log(rec(25, "below warning, the console's default"))
            try:
                s.log(rec(300, "huge"))
                big = None
            except OverflowError:
                big = "OverflowError"
            out(big=big)
            """)
        err = p.stderr
        self.assertIn("plain one", err)
        self.assertIn("[Formatting failed: %d format: a real number is required, not str] bad %d", err)
        self.assertIn("with dump\nTraceback line", err)
        self.assertIn("custom level", err)
        self.assertNotIn("below warning", err)
        self.assertEqual(res["big"], "OverflowError")


if __name__ == "__main__":
    unittest.main()
