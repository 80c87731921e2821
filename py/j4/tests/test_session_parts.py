"""The session class's parts: options, collection args, collected items, role loading, the
engine callbacks, the forker and the engine-session slot."""
import argparse
import ctypes
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import types
import unittest
from pathlib import Path

import _j4_test as t

InternalError = t.internal_error_class()
HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[2]
SAMPLE = HERE / "data" / "collect_sample"
# GCC's AddressSanitizer can leave its allocator lock held in a forked child.
from sanitizer import ASAN


def namespace(**over):
    ns = dict(
        vorn_trace=False, vorn_debug=False, vorn_offline=False, vorn_web_tunnel=False, file_or_dir=[],
        vorn_canary=False, vorn_profile=None, vorn_capture=None, vorn_discover_deps=False,
        vorn_apply_discovery=None, vorn_keep_modules=False, vorn_disable_sensors=False,
        vorn_threaded_workers=False, vorn_workers=None, vorn_no_baseline=False, vorn_stealing=False,
        vorn_baseline=None, vorn_rerun_unhealthy=[], vorn_max_worker_mem_mb=0, vorn_no_coverage_stats=False,
        vorn_skip_redundant=None, vorn_incremental_line_coverage=None, vorn_cov_file=None, vorn_cov_format=None)
    ns.update(over)
    return argparse.Namespace(**ns)


def run_child(code, env=None, timeout=60):
    """Runs code in a fresh interpreter that imports _j4_test; (returncode, stdout, stderr)."""
    full = dict(os.environ, **(env or {}))
    p = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                       env=full, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


class ImmutableTypesTest(unittest.TestCase):
    def test_types_of_modules_imported_later(self):
        # A fresh interpreter: the session's list is taken before the application imports the
        # standard modules that define the types, and must still match their instances after.
        rc, out, err = run_child("""
            import sys
            from vorn.sensor import immutable_types
            types = immutable_types.get_immutable_types()
            print("imported", [m for m in ("decimal", "fractions", "uuid") if m in sys.modules])
            def immutable(v):
                return any(isinstance(v, t) for t in types)
            print("before", immutable(object()), immutable(b"x"), immutable(range(2)))
            import decimal, fractions, uuid, datetime, pathlib
            class MyDecimal(decimal.Decimal):
                pass
            class Decimal:  # another type of the same name
                pass
            print("after", immutable(decimal.Decimal("1.5")), immutable(MyDecimal(2)),
                  immutable(fractions.Fraction(1, 3)), immutable(uuid.UUID(int=5)),
                  immutable(datetime.date(2020, 1, 2)), immutable(pathlib.PurePath("a")),
                  immutable(Decimal()), immutable([1]), immutable({}))
            print("again", immutable(decimal.Decimal(3)), immutable(Decimal()))
            """)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.splitlines(), [
            "imported []",
            "before False True True",
            "after True True True True True True False False False",
            "again True False",
        ])


class OptionsTest(unittest.TestCase):
    def test_early(self):
        cases = [
            (dict(vorn_trace=True, vorn_debug=True), 5),
            (dict(vorn_debug=1), 10),
            # pytest's console: the engine's warnings only, its info from -vv (as the plugin counts)
            (dict(), 30),
            (dict(vorn_verbosity=-1), 30),
            (dict(vorn_verbosity=1), 30),
            (dict(vorn_verbosity=2), 20),
            (dict(vorn_verbosity="2"), 30),
        ]
        for over, level in cases:
            with self.subTest(over=over):
                self.assertEqual(t.opts_early(namespace(**over))["console_level"], level)
        # vorn_debug is not read when vorn_trace is true
        ns = namespace(vorn_trace=True)
        del ns.vorn_debug
        self.assertEqual(t.opts_early(ns)["console_level"], 5)
        o = t.opts_early(namespace(vorn_offline="yes", vorn_web_tunnel=[1]))
        self.assertEqual((o["offline"], o["web_tunnel"]), (True, True))

    def test_table(self):
        cases = [
            (dict(vorn_threaded_workers=True, vorn_workers=8), dict(workers=1, threaded_workers=True)),
            (dict(vorn_workers="8"), dict(workers=None)),
            (dict(vorn_workers=-1), dict(workers=None)),
            (dict(vorn_workers=3), dict(workers=3)),
            (dict(vorn_rerun_unhealthy=["j1", "j2"], vorn_no_baseline=True),
             dict(baseline=["j1", "j2"], rerun_unhealthy=True, no_baseline=False)),
            (dict(vorn_baseline=["b"], vorn_rerun_unhealthy=["r"]), dict(baseline=["b", "r"])),
            (dict(vorn_rerun_unhealthy="abc", vorn_no_baseline=True),
             dict(baseline=[], rerun_unhealthy=False, no_baseline=True)),
            (dict(vorn_rerun_unhealthy=[1, 2]), dict(baseline=[], rerun_unhealthy=False)),
            (dict(vorn_profile=""), dict(profile=None)),
            (dict(vorn_profile="p1"), dict(profile="p1")),
            (dict(vorn_capture=0), dict(capture=False)),
            (dict(vorn_no_coverage_stats=True), dict(coverage_stats=False)),
            (dict(vorn_skip_redundant=False, vorn_incremental_line_coverage=True),
             dict(skip_redundant=False, incremental_line_coverage=True)),
            (dict(vorn_cov_file="cov.xml", vorn_cov_format="xml", vorn_incremental_line_coverage=False),
             dict(cov_export=("cov.xml", 1), incremental_line_coverage=True)),
            (dict(vorn_cov_file=Path("c"), vorn_cov_format="pycoverage"), dict(cov_export=("c", 0))),
            (dict(vorn_max_worker_mem_mb=2048, vorn_apply_discovery="job-1", vorn_canary=1),
             dict(max_worker_mem_mb=2048, apply_discovery="job-1", canary=True)),
        ]
        for over, want in cases:
            with self.subTest(over=over):
                got = t.opts_session(namespace(**over))
                self.assertEqual({k: got[k] for k in want}, want)

    def test_errors(self):
        cases = [
            (dict(vorn_cov_format="xml"), RuntimeError, "--vorn-cov-file and --vorn-cov-format must be given together"),
            (dict(vorn_cov_file="f"), RuntimeError, "--vorn-cov-file and --vorn-cov-format must be given together"),
            (dict(vorn_cov_file="f", vorn_cov_format="XML"), RuntimeError,
             '--vorn-cov-format: unsupported format "XML"'),
            (dict(vorn_max_worker_mem_mb="1"), TypeError, None),
            (dict(vorn_max_worker_mem_mb=-1), OverflowError, None),
            (dict(vorn_no_coverage_stats=1), TypeError, None),
            (dict(vorn_skip_redundant="yes"), TypeError, None),
            (dict(vorn_baseline="abc"), TypeError, None),
            (dict(vorn_profile=3), TypeError, None),
        ]
        for over, exc, msg in cases:
            with self.subTest(over=over):
                with self.assertRaises(exc) as cm:
                    t.opts_session(namespace(**over))
                if msg is not None:
                    self.assertEqual(str(cm.exception), msg)
        ns = namespace()
        del ns.vorn_stealing
        with self.assertRaises(AttributeError):
            t.opts_session(ns)


class AppliedOptionsTest(unittest.TestCase):
    """The options as they land in the session settings and the engine build's settings."""

    def test_settings(self):
        cases = [
            (dict(), 20, dict(profile="ci-profile", capture=True, overrides=[2, 2, 2], workers_per_node=5,
                              coverage_stats=True, cov_export=None, apply_discovery=None)),
            (dict(vorn_profile="p1", vorn_web_tunnel=1, vorn_canary=1), 20,
             dict(profile="p1", web_tunnel=True, canary=True)),
            (dict(vorn_threaded_workers=True, vorn_workers=8), 20, dict(workers_per_node=1, threaded_workers=True)),
            (dict(vorn_workers="8"), 20, dict(workers_per_node=5)),  # not a count: the default
            (dict(vorn_workers=3), 20, dict(workers_per_node=3)),
            # capture: unset follows the console level (debug and trace print straight through)
            (dict(), 10, dict(capture=False)),
            (dict(vorn_capture=True), 5, dict(capture=True)),
            (dict(vorn_capture=0), 20, dict(capture=False)),
            (dict(vorn_rerun_unhealthy=["j1"], vorn_no_baseline=True),
             20,
             dict(baseline=["j1"], rerun_unhealthy=True, no_baseline=False)),
            (dict(vorn_stealing=True, vorn_skip_redundant=False, vorn_incremental_line_coverage=True), 20,
             dict(overrides=[0, 1, 1])),
            (dict(vorn_cov_file="c.xml", vorn_cov_format="xml", vorn_incremental_line_coverage=False), 20,
             dict(cov_export=1, overrides=[2, 2, 1])),
            (dict(vorn_discover_deps=1, vorn_keep_modules=1, vorn_disable_sensors=1, vorn_max_worker_mem_mb=512,
                  vorn_no_coverage_stats=True), 20,
             dict(discover_deps=True, keep_modules=True, disable_sensors=True, max_worker_mem_mb=512,
                  coverage_stats=False)),
            (dict(vorn_apply_discovery="j0311.2"), 20, dict(apply_discovery="00000000-0000-0001-0000-000000000002")),
        ]
        for over, level, want in cases:
            with self.subTest(over=over, level=level):
                got = t.apply_opts(namespace(**over), level, "ok")
                self.assertEqual({k: got[k] for k in want}, want)

    def test_errors(self):
        ns = namespace(vorn_apply_discovery="7")
        for mode, msg in (("client", "--vorn-apply-discovery: no database here"),
                          ("lookup", "--vorn-apply-discovery 7: Job not found: 7")):
            with self.subTest(mode=mode):
                with self.assertRaises(RuntimeError) as cm:
                    t.apply_opts(ns, 20, mode)
                self.assertEqual(str(cm.exception), msg)
        with self.assertRaises(InternalError) as cm:
            t.apply_opts(namespace(), 20, "shared")
        self.assertIn("session config already shared", str(cm.exception))

    def construct(self, body):
        """Runs body in a fresh interpreter (the crash handler, the thread tracer and process
        coverage are process-wide) with an empty HOME, in a fresh pytest root; body sees
        `config(**over)`, an offline early config over that root without console capture.
        The root and the lines of its output."""
        home = Path(tempfile.mkdtemp())
        root = Path(tempfile.mkdtemp()).resolve()
        code = textwrap.dedent(f"""
            import json, pathlib, sys, types
            sys.path.insert(0, {str(HERE)!r})
            from test_session_parts import namespace
            import _j4_test as t
            import vorn.sensor.j4.j4 as j4
            def config(**over):
                ns = namespace(**dict(dict(vorn_offline=True, vorn_capture=False), **over))
                return types.SimpleNamespace(known_args_namespace=ns, rootpath=pathlib.Path({str(root)!r}),
                                             inipath=None)
        """) + textwrap.dedent(body)
        env = {k: v for k, v in os.environ.items() if k not in ("VORN_URL", "VORN_ENV", "VORN_HOME")}
        env["HOME"] = str(home)
        p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, cwd=root,
                           timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        return root, p.stdout.strip().splitlines()

    def test_prepared_construction(self):
        _, out = self.construct("""
            print(json.dumps(t.prepare(config(vorn_profile="nightly", vorn_workers=2, vorn_stealing=True,
                                              vorn_capture=None))))
        """)
        got = json.loads(out[-1])
        self.assertEqual((got["profile"], got["workers_per_node"], got["overrides"][1], got["capture"]),
                         ("nightly", 2, 1, True))

    def test_bootstrap_bundle(self):
        _, out = self.construct("""
            print(t.builder_from(config(vorn_profile="p", vorn_workers=3, vorn_stealing=True,
                                        vorn_skip_redundant=False)))
        """)
        self.assertEqual(out[-1], "('p', 3, (False, True, None), True)")

    def test_live_session_installed(self):
        _, out = self.construct("print(t.install_live(config()))")
        self.assertEqual(out[-1], "(True, True, True)")

    def test_module_class_builds_the_master(self):
        # The registered class runs the whole construction: offline, the one node's process
        # becomes the job's master over the process's Python session.
        root, out = self.construct("""
            for over in (dict(file_or_dir=["/"]), dict(vorn_workers=2)):
                try:
                    s = j4.TestSessionJ4(early_config=config(**over), session_hooks=object())
                    print("master", s.is_master_node)
                except BaseException as e:  # the internal error is no Exception
                    print(type(e).__name__, str(e).splitlines()[0])
        """)
        self.assertEqual(out[-2:], [f"VornUserError Collection args outside the pytest root {root}: /", "master True"])

    def test_constructed_session(self):
        # The whole construction over a scripted master: a failing option ends it with its
        # error; the next one gives a master object whose shared methods reach the live session.
        _, out = self.construct("""
            try:
                t.constructed_session(config(vorn_cov_format="xml"), object())
            except RuntimeError as e:
                print("error:", e)
            s = t.constructed_session(config(), object())
            s.enter_import_scan()
            s.leave_import_scan()
            print("master", s.is_master_node)
        """)
        self.assertEqual(out[-2:], ["error: --vorn-cov-file and --vorn-cov-format must be given together",
                                    "master True"])


class CollectionArgsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp()).resolve()
        (self.tmp / "root").mkdir()
        (self.tmp / "root" / "in.py").write_text("")
        (self.tmp / "other").mkdir()
        (self.tmp / "other" / "t.py").write_text("")
        self.cwd = os.getcwd()
        os.chdir(self.tmp)

    def tearDown(self):
        os.chdir(self.cwd)

    def message(self, inipath, outside):
        ini = "" if inipath is None else f" -c {inipath}"
        return (f"Collection args outside the pytest root {self.tmp / 'root'}: {outside}\n"
                "pytest names tests under such args relative to the arg rather than the root, so the names are "
                "unrooted: ambiguous across args and not reproducible from the root. Move the pytest root above "
                f"every arg, e.g.: pytest{ini} --rootdir={self.tmp} ...")

    def test_outside_root_message(self):
        args = [f"{self.tmp}/other/t.py::test_a", "root/in.py", f"{self.tmp}/missing.py", "other/missing.py"]
        for inipath in (None, self.tmp / "root" / "pytest.ini"):
            with self.subTest(inipath=inipath):
                config = types.SimpleNamespace(inipath=inipath)
                with self.assertRaises(Exception) as cm:
                    t.check_args(config, args, str(self.tmp / "root"))
                self.assertEqual(type(cm.exception).__name__, "VornUserError")
                self.assertEqual(str(cm.exception), self.message(inipath, args[0]))

    def test_construction_start(self):
        # The construction's first steps read the namespace and the root, then check the
        # arguments (offline: no daemon).
        outside = f"{self.tmp}/other/t.py"
        config = types.SimpleNamespace(known_args_namespace=namespace(vorn_offline=True, vorn_debug=True,
                                                                      file_or_dir=[outside]),
                                       rootpath=self.tmp / "root", inipath=None)
        with self.assertRaises(Exception) as cm:
            t.start(config)
        self.assertEqual(str(cm.exception), self.message(None, outside))
        config.known_args_namespace.file_or_dir = ["root/in.py"]
        self.assertEqual(t.start(config), (str(self.tmp / "root"), 10, "offline"))
        del config.rootpath
        with self.assertRaises(AttributeError):
            t.start(config)

    def test_inside_or_missing_passes(self):
        config = types.SimpleNamespace()  # inipath is read only for an outside arg
        t.check_args(config, ["root/in.py::t", "root", f"{self.tmp}/other/nothing.py", "rootx/in.py"],
                     str(self.tmp / "root"))
        # component-wise: "rootx" is not under "root"
        (self.tmp / "rootx").mkdir()
        with self.assertRaises(AttributeError):
            t.check_args(config, ["rootx"], str(self.tmp / "root"))


class LoadConfigTest(unittest.TestCase):
    def test_autoload_paths(self):
        proj = Path(tempfile.mkdtemp()).resolve()
        (proj / "pyproject.toml").write_text("[project]\nname = 'p'\n")
        (proj / "conf").mkdir()
        rc, out, err = run_child(f"""
            import _j4_test as t
            InternalError = t.internal_error_class()
            from pathlib import Path
            print(t.load_config({str(proj)!r}, [{str(proj / "conf" / "vorn_autoload.py")!r}, Path({str(proj)!r}) / "x.py"]))
            for bad in (["rel.py"], ["conf/../x.py"]):
                try:
                    t.load_config({str(proj)!r}, bad)
                except InternalError as e:
                    print(e)
            try:
                t.load_config({str(proj)!r}, "abc")
            except TypeError as e:
                print(type(e).__name__)
        """)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.splitlines(), [
            "(['conf/vorn_autoload.py', 'x.py'], 'prof', True)",
            "resolve_path requires an absolute path: rel.py",
            "resolve_path requires an absolute path: conf/../x.py",
            "TypeError",
        ])


class CollectTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import pytest

        class Plugin:
            def pytest_collection_modifyitems(self, session, config, items):
                collected.extend(items)

        collected = []
        rc = pytest.main([str(SAMPLE), "--collect-only", "-q", "-p", "no:cacheprovider"], plugins=[Plugin()])
        assert rc == 0, rc
        cls.items = {item.name: item for item in collected}

    def info(self, name):
        item = self.items[name]
        return (item, {f: None for f in item.fixturenames})

    def test_marker_table(self):
        ns = 1_000_000_000
        cases = {
            "test_plain": dict(mutex=2, max_runs=None, tail_run=None, timeout_ns=None, group=None,
                               fixtures=["fx_a", "fx_b"]),
            "test_reruns_2": dict(max_runs=3),
            "test_max_runs_4": dict(max_runs=4),
            "test_flaky_plain": dict(max_runs=2),
            "test_reruns_255": dict(max_runs=255),
            "test_reruns_254": dict(max_runs=255),
            "test_vorn_flaky_no_tail": dict(tail_run=None),
            "test_tail_run_0": dict(tail_run=False),
            "test_both_mutex": dict(mutex=0),
            "test_main_worker": dict(mutex=1),
            "test_timeout_negative": dict(timeout_ns=0),
            "test_timeout_none": dict(timeout_ns=None),
            "test_timeout_kw": dict(timeout_ns=int(2.5 * ns)),
            "test_xdist_default": dict(group="default"),
            "test_vorn_group_wins": dict(group="vg"),
            "test_closest": dict(group="cls", max_runs=6),
        }
        for name, want in cases.items():
            with self.subTest(name=name):
                got = t.collected_test(self.info(name))
                self.assertEqual(got["nodeid"], self.items[name].nodeid)
                self.assertEqual({k: got[k] for k in want}, want)

    def test_errors(self):
        with self.assertRaises(OverflowError):
            t.collected_test(self.info("test_reruns_256"))
        with self.assertRaises(InternalError):
            t.collected_test(self.info("test_timeout_huge"))
        with self.assertRaises(TypeError):
            t.collected_test((self.items["test_plain"], ["fx_a"]))
        with self.assertRaises(TypeError):
            t.collected_test((self.items["test_plain"], {1: None}))

    def test_case(self):
        self.assertEqual(t.collect_case(True, False), "success")
        self.assertEqual(t.collect_case(False, True), "failure")
        for infos, errors in ((False, False), (True, True)):
            with self.assertRaises(RuntimeError) as cm:
                t.collect_case(infos, errors)
            self.assertEqual(str(cm.exception), "finish_collect requires either test_infos or error")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RoleLoadTest(unittest.TestCase):
    def test_fresh_home_starts_the_daemon_first(self):
        # No environment home but the daemon's settings: loading the role needs the file the
        # daemon writes, so the daemon starts before the load; it makes the home's credentials,
        # and the role takes the secured local environment with them.
        home = Path(tempfile.mkdtemp())
        local = home / ".vorn" / "local.env"
        local.mkdir(parents=True)
        web, kv = free_port(), free_port()
        (local / "daemon.yaml").write_text(f"listen:\n  web_port: {web}\n  kv_port: {kv}\n")
        env = {k: v for k, v in os.environ.items() if k not in ("VORN_URL", "VORN_ENV", "VORN_HOME")}
        env.update(HOME=str(home), PATH=f"{ROOT / 'services' / 'bin'}:{env.get('PATH', '')}")
        try:
            p = subprocess.run([sys.executable, "-c", "import _j4_test as t; print(t.role_load(False, True))"],
                               capture_output=True, text=True, env=env, timeout=120)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertEqual(p.stdout.strip(), f"('local', 'https://localhost:{web}', True)")
            self.assertTrue((local / "services-client.env").exists())
        finally:
            subprocess.run([str(ROOT / "services" / "bin" / "qk"), "daemon", "down"], env=env,
                           capture_output=True, timeout=60)

    def test_offline_needs_no_daemon(self):
        home = Path(tempfile.mkdtemp())
        rc, out, err = run_child("import _j4_test as t; print(t.role_load(True, False))", env={"HOME": str(home)})
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.startswith("('offline'"), out)
        self.assertFalse((home / ".vorn").exists())


class Hooks:
    """A scripted session_hooks object: the master records reports, the worker runs plain
    functions and returns their reports."""

    def __init__(self, run_result=lambda item: item.name.encode() + b"\x00\xff", vassal_missing=None,
                 start_result=None):
        self.calls = []
        self.reports = []
        self.items = []
        self.run_result = run_result
        self.vassal_missing = vassal_missing
        self.start_result = start_result

    def start_master(self):
        outer = self

        class Master:
            def master_item_finished(self, report, *_):
                outer.reports.append(report)

        return Master()

    def start_vassal(self):
        outer = self
        ns = types.SimpleNamespace(
            init_worker=lambda num, respawned: outer.calls.append(("init", num, respawned)),
            close_worker=lambda: outer.calls.append(("close",)),
            start_worker_task=self.start_worker_task,
            run_worker_task=self.run_worker_task,
            finish_worker_batch=lambda: outer.calls.append(("finish",)),
        )
        if self.vassal_missing:
            delattr(ns, self.vassal_missing)
        return ns

    def start_worker_task(self, item):
        self.items.append(item)
        if self.start_result is not None:
            return self.start_result
        return ("slug-" + item.name, ["m1", "m2"])

    def run_worker_task(self, item, next_nodeid, span):
        self.items.append(item)
        self.calls.append(("run", item.name, next_nodeid, span))
        return self.run_result(item)


class CallbackTest(unittest.TestCase):
    def setUp(self):
        t.spans_clear()

    def test_master_bytes_unchanged(self):
        hooks = Hooks()
        reports = [b"\x00\x01\xfe\xff", b"", bytes(range(256))]
        self.assertEqual(t.hooks_master(hooks, reports), ["ok"] * 4)
        self.assertEqual(hooks.reports, reports)

    @unittest.skipIf(sys.version_info < (3, 12), "no sub-interpreter with its own settings before 3.12")
    def test_hooks_dropped_off_the_lock_after_a_sub_interpreter(self):
        # Once any sub-interpreter existed, PyGILState_Check says yes on every thread: the
        # references the engine thread drops must still wait for the lock.
        rc, out, err = run_child("""
            import _j4_test as t
            from test_module import run_in_second_interpreter
            run_in_second_interpreter("pass")
            class H:
                def start_master(self):
                    class M:
                        def master_item_finished(self, b, *_):
                            pass
                    return M()
            for _ in range(20):
                assert t.hooks_master(H(), [b"x"]) == ["ok", "ok"]
                t.drop_off_gil(object())
            print("done")
        """, env={"PYTHONPATH": os.pathsep.join([str(HERE)] + sys.path)})
        self.assertEqual((rc, out.strip()), (0, "done"), err)

    def test_master_errors(self):
        class NoCallable:
            def start_master(self):
                return object()

        out = t.hooks_master(NoCallable(), [b"x"])
        self.assertEqual(len(out), 1)
        self.assertIn("AttributeError", out[0])

        class Interrupted(Hooks):
            def start_master(self):
                class Master:
                    def master_item_finished(self, report, *_):
                        raise KeyboardInterrupt

                return Master()

        self.assertEqual(t.hooks_master(Interrupted(), [b"x"]), ["ok", "Signaled"])

    def test_worker_run(self):
        hooks = Hooks()
        tasks = [("t1", 3, 1, ["changed: a.py", "new test"]), ("t2", 1, 0, [])]
        out = t.hooks_vassal(hooks, tasks, False)
        self.assertEqual(out[:3], ["ok", "ok", "ok"])
        self.assertEqual(out[3], "ok " + (b"t1\x00\xff").hex() + " t1 result=255")
        self.assertEqual(out[4], "ok " + (b"t2\x00\xff").hex() + " t2 result=255")
        self.assertEqual(out[5:], ["ok", "ok"])
        self.assertEqual(hooks.calls[0], ("init", 3, False))
        self.assertEqual([c[:3] for c in hooks.calls if c[0] == "run"], [("run", "t1", "t2"), ("run", "t2", None)])
        self.assertEqual(hooks.calls[-2:], [("finish",), ("close",)])
        first, second = hooks.items[0], hooks.items[1]
        self.assertIsNot(first, second)
        self.assertEqual((second.name, second.max_attempts, second.attempt, second.reasons),
                         ("t1", 3, 1, ("changed: a.py", "new test")))
        with self.assertRaises(AttributeError):
            second.reasons = ()
        with self.assertRaises(TypeError):
            type(second)()
        self.assertEqual((type(second).__name__, type(second).__module__), ("PytestItem", "vorn.sensor.j4.j4"))
        self.assertEqual(t.spans_journal(), ["start test:t1 slug=slug-t1", "finish t1 result=255",
                                             "start test:t2 slug=slug-t2", "finish t2 result=255"])

    def test_vassal_missing_attribute(self):
        out = t.hooks_vassal(Hooks(vassal_missing="finish_worker_batch"), [("t1", 1, 0, [])], False)
        self.assertEqual(len(out), 1)
        self.assertIn("AttributeError", out[0])
        self.assertIn("finish_worker_batch", out[0])

    def test_run_failures_close_the_span(self):
        # run_worker_task returning None: a conversion error; the span is finished with
        # INTERNAL_ERROR and the error text, so the next test does not nest inside it.
        out = t.hooks_vassal(Hooks(run_result=lambda item: None), [("t1", 1, 0, []), ("t2", 1, 0, [])], False)
        self.assertTrue(out[3].startswith("Generic: "), out[3])
        self.assertIn("TypeError", out[3])
        journal = t.spans_journal()
        self.assertEqual(journal[0], "start test:t1 slug=slug-t1")
        self.assertTrue(journal[1].startswith("finish t1 result=9 error="), journal[1])
        self.assertIn("TypeError", journal[1])
        self.assertEqual(journal[2], "start test:t2 slug=slug-t2")

    def test_run_error_kinds(self):
        def interrupt(item):
            raise KeyboardInterrupt

        cases = [
            (Hooks(run_result=interrupt), False, "Signaled"),
            (Hooks(run_result=lambda item: "text"), False, "TypeError"),
            (Hooks(run_result=lambda item: [1, 256]), False, "OverflowError"),
            (Hooks(start_result=("slug", "m1")), False, "TypeError"),
            (Hooks(), True, "on_started failed"),
        ]
        for hooks, fail_started, want in cases:
            with self.subTest(want=want):
                t.spans_clear()
                out = t.hooks_vassal(hooks, [("t1", 1, 0, [])], fail_started)
                self.assertIn(want, out[3])
                if hooks.start_result is None:
                    self.assertTrue(t.spans_journal()[-1].startswith("finish t1 result=9"), t.spans_journal())
        ok = t.hooks_vassal(Hooks(run_result=lambda item: [0, 255]), [("t1", 1, 0, [])], False)
        self.assertEqual(ok[3], "ok 00ff t1 result=255")


@unittest.skipIf(ASAN, "forks under AddressSanitizer")
class ForkerTest(unittest.TestCase):
    def wait_exit(self, pid, bound=30):
        deadline = time.monotonic() + bound
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return status
            time.sleep(0.02)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        self.fail(f"process {pid} still running after {bound} s")

    def test_empty_slug_child_returns(self):
        r, w = os.pipe()
        pid = t.forker_fork("", None, True)
        if pid == 0:
            os.write(w, repr(t.spans_journal()).encode())
            os._exit(0)
        os.close(w)
        self.assertEqual(os.waitstatus_to_exitcode(self.wait_exit(pid)), 0)
        with os.fdopen(r) as f:
            self.assertEqual(f.read(), "[]")  # no span opened

    def test_caller_span_row_opens_in_child(self):
        t.spans_clear()
        r, w = os.pipe()
        pid = t.forker_fork("worker3", "caller_span", True)
        if pid == 0:
            os.write(w, "\n".join(t.spans_journal()).encode())
            os._exit(0)
        os.close(w)
        self.assertEqual(os.waitstatus_to_exitcode(self.wait_exit(pid)), 0)
        with os.fdopen(r) as f:
            self.assertEqual(f.read(), "start caller_span:caller slug=-")
        self.assertEqual(t.spans_journal(), [])  # the parent drops the row unopened

    def test_empty_slot_is_an_internal_error(self):
        r, w = os.pipe()
        try:
            pid = t.forker_fork("worker3", "caller_span", False)
        except BaseException as e:  # only in the child
            os.write(w, f"{type(e).__name__}: {e}".encode())
            os._exit(9)
        os.close(w)
        self.assertEqual(os.waitstatus_to_exitcode(self.wait_exit(pid)), 9)
        with os.fdopen(r) as f:
            self.assertEqual(f.read(), "InternalError: live session not set")

    def test_off_main_thread_warns(self):
        rc, out, err = run_child("""
            import os, threading, _j4_test as t
            codes = []
            def body():
                pid = t.forker_fork("late", None, True)
                if pid == 0:
                    os._exit(0)
                # reaped before this thread ends: its end is the child's death signal
                _, status = os.waitpid(pid, 0)
                codes.append(os.waitstatus_to_exitcode(status))
            th = threading.Thread(target=body)
            th.start()
            th.join()
            print(codes[0])
        """)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.strip(), "0")
        line = next(l for l in err.splitlines() if "fork() called off the main thread" in l)
        self.assertIn("child_slug=late", line)
        fields = dict(kv.split("=", 1) for kv in line.split() if "=" in kv)
        self.assertNotEqual(fields["tid"], fields["pid"])

    def killed_parent(self, delay_us):
        """A parent forks a sleeping child and is killed; the child as seen by us (the
        subreaper): its wait status."""
        libc = ctypes.CDLL(None, use_errno=True)
        self.assertEqual(libc.prctl(36, 1, 0, 0, 0), 0)  # PR_SET_CHILD_SUBREAPER
        try:
            parent = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
                import os, sys, time, _j4_test as t
                t.set_prctl_delay({delay_us})
                r, w = os.pipe()
                pid = t.forker_fork("", None, True)
                if pid == 0:
                    os.write(w, b"x")  # past prctl
                    time.sleep(120)
                    os._exit(0)
                if {delay_us} == 0:
                    os.read(r, 1)
                print(pid, flush=True)
                time.sleep(120)
            """)], stdout=subprocess.PIPE, text=True)
            child = int(parent.stdout.readline())
            parent.stdout.close()
            parent.kill()
            parent.wait(timeout=30)
            return self.wait_exit(child)
        finally:
            libc.prctl(36, 0, 0, 0, 0)

    def test_killed_parent_kills_child(self):
        status = self.killed_parent(0)
        self.assertTrue(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL, status)

    def test_parent_dying_before_prctl_leaves_no_orphan(self):
        # The child sleeps 5 s between the fork and prctl; the parent dies meanwhile (the test
        # kills it as soon as it has printed the child's pid).
        status = self.killed_parent(5_000_000)
        self.assertEqual(os.waitstatus_to_exitcode(status), 1)



class ThreadTest(unittest.TestCase):
    def test_run_in_thread(self):
        seen = []
        done = threading.Event()

        def body():
            seen.append(threading.current_thread().name)
            done.set()

        t.forker_run_in_thread("worker#3", body)
        self.assertTrue(done.wait(30))
        self.assertEqual(seen, ["worker#3"])

    def test_thread_func_runs_once(self):
        calls = []
        fn = t.make_thread_func(lambda: calls.append(1))
        self.assertEqual((type(fn).__name__, type(fn).__module__), ("ThreadFunc", "vorn.sensor.j4.j4"))
        self.assertIsNone(fn())
        with self.assertRaises(InternalError):
            fn()
        with self.assertRaises(TypeError):
            t.make_thread_func(lambda: None)(1)
        self.assertEqual(calls, [1])


WHOLE_RUN = """
import json, os, sys, types, _j4_test as t
from scripted_hooks import Hooks, Item

InternalError = t.internal_error_class()
REPORTS = json.loads(sys.argv[1])


def run_task(item, next_nodeid, span):
    report = bytes.fromhex(REPORTS[item.name])
    if item.name.endswith("reenter"):
        # a forked worker runs inside the vassal's run, which holds the engine session
        try:
            s.get_worker_nums()
        except RuntimeError as e:
            report += b"R" if str(e) == "TestSessionJ4 method called from an engine callback" else b"X"
    return report


hooks = Hooks(run_task)
s = t.scripted_session(hooks)
out = {"master_at_start": s.is_master_node}
s.finish_load()
if not s.is_master_node:
    # the forked local vassal (its console may be captured: the note goes to a file)
    with open(sys.argv[2], "w") as f:
        f.write(f"vassal is_master_node {s.is_master_node}")
    s.finish_collect(test_infos=[(Item(name), {}) for name in REPORTS])
    status = s.get_exit_status() if s.get_worker_nums() == [0, 1] and s.run() is None else 9
    os._exit(status)
for bad in ({}, {"test_infos": [], "errors": []}):
    try:
        s.finish_collect(**bad)
    except RuntimeError as e:
        out.setdefault("collect_errors", []).append(str(e))
try:
    s.finish_collect(errors="e")
except TypeError as e:
    out["errors_str"] = str(e)
s.run()
out["status"] = s.get_exit_status()
out["master_after_exit"] = s.is_master_node
try:
    s.run()
except InternalError as e:
    out["after"] = str(e)
out["reports"] = sorted(r.hex() for r in hooks.reports)
out["signature"] = str(__import__("inspect").signature(s.finish_collect))
out["otel_signature"] = str(__import__("inspect").signature(s.start_otel_span))
try:
    s.start_span("test", "t1")  # the shared span methods need the live session
except InternalError as e:
    out["no_live"] = str(e)
print(json.dumps(out), flush=True)
"""


@unittest.skipIf(ASAN, "forks under AddressSanitizer")
class WholeRunTest(unittest.TestCase):
    """Master, its forked local vassal and two forked workers, through the module's forker and
    callbacks, on scripted tests."""

    def run_job(self, reports):
        note = Path(tempfile.mkdtemp()) / "vassal"
        p = subprocess.run([sys.executable, "-c", WHOLE_RUN, json.dumps({k: v.hex() for k, v in reports.items()}),
                            str(note)], capture_output=True, text=True, timeout=120, cwd=HERE)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(note.read_text(), "vassal is_master_node False")
        return json.loads(p.stdout.splitlines()[-1])

    def test_passing_and_failing_jobs(self):
        passing = {"t.py::a": b"P\x00\n\xff", "t.py::b": b"P" + bytes(range(256)), "t.py::c": b"P",
                   "t.py::d": b"P\r\n"}
        out = self.run_job(dict(passing, **{"t.py::reenter": b"P"}))
        self.assertEqual(out["reports"], sorted([v.hex() for v in passing.values()] + [b"PR".hex()]))
        self.assertEqual(out["status"], 0)
        self.assertTrue(out["master_at_start"])
        self.assertTrue(out["master_after_exit"])
        self.assertEqual(out["after"], "session poisoned")
        self.assertEqual(out["collect_errors"], ["finish_collect requires either test_infos or error"] * 2)
        self.assertIn("errors", out["errors_str"])
        self.assertEqual(out["signature"],
                         "(*, test_infos=None, deselected=None, errors=None, collect_reports=None)")
        self.assertEqual(out["otel_signature"], "(otel_span, _py_baggage)")
        self.assertEqual(out["no_live"], "SessionJ4 not installed")

        failing = dict(passing, **{"t.py::e": b"F\x00"})
        out = self.run_job(failing)
        self.assertEqual(len(out["reports"]), 5)
        self.assertEqual(out["status"], 1)


class EngineSlotTest(unittest.TestCase):
    def test_callback_calling_back_gets_runtime_error(self):
        seen = []

        def callback():
            try:
                t.slot_set_load_config("p")
            except RuntimeError as e:
                seen.append(str(e))
            return True

        t.slot_new(callback)
        t.slot_run()
        self.assertEqual(seen, ["TestSessionJ4 method called from an engine callback"])
        self.assertEqual(t.slot_events(), ["run", "run done"])

    def test_thread_waiting_for_the_session_gives_the_interpreter_up(self):
        # A Python thread calls set_load_config while run holds the session; run's hooks keep
        # taking the interpreter lock, which the waiting thread must have given up.
        rc, out, err = run_child("""
            import sys, threading, _j4_test as t
            state = {}
            def waiter():
                t.slot_set_load_config("from-thread")
            def callback():
                th = state.get("thread")
                if th is None:
                    th = state["thread"] = threading.Thread(target=waiter)
                    th.start()
                    return False
                frame = sys._current_frames().get(th.ident)
                # the thread's frame sits on the call: it waits inside, without the lock
                waiting = frame is not None and frame.f_code.co_name == "waiter"
                return waiting
            t.slot_new(callback)
            t.slot_run()
            state["thread"].join(20)
            print(t.slot_events())
        """, timeout=20)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.strip(), "['run', 'run done', 'set_load_config from-thread']")

    def test_poisoned(self):
        t.slot_new(lambda: True)
        self.assertEqual(t.slot_worker_nums(), (4, 8))
        t.slot_finish_load(False)
        t.slot_load()
        self.assertEqual(t.slot_exit_status(), 7)
        for call in (t.slot_load, t.slot_exit_status, t.slot_run, t.slot_worker_nums,
                     lambda: t.slot_set_load_config("x"), lambda: t.slot_finish_load(False)):
            with self.assertRaises(InternalError) as cm:
                call()
            self.assertEqual(str(cm.exception), "session poisoned")
        t.slot_new(lambda: True)
        with self.assertRaises(InternalError):
            t.slot_finish_load(True)
        with self.assertRaises(InternalError):
            t.slot_load()
        self.assertEqual(t.slot_events(), ["finish_load"])


if __name__ == "__main__":
    unittest.main()
