"""The application session class and the launcher: names, entry-point classification, sessions
in real child interpreters, and a whole run against a master stand-in (a real direct hub in
this process answering hellos and merging each connection's coverage into the coverage
fixture's program graph)."""
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path

import _j4_test as t
import cov_fixture  # noqa: F401  (installs the fixture's session, which the master merges into)

from sanitizer import ASAN
# The environment of an application child: a fresh home and a local environment that needs
# no daemon (nothing is sent to its services).
HOME = tempfile.mkdtemp(prefix="vorn-app-home-")
CHILD_ENV = {"HOME": HOME, "VORN_ENV_TYPE": "local", "VORN_WEB_ADDR": "127.0.0.1:9", "VORN_KV_ADDR": "127.0.0.1:9",
             "PYTHONDONTWRITEBYTECODE": "1"}


def project(root=None):
    root = Path(root or tempfile.mkdtemp(prefix="vorn-app-"))
    (root / ".vorn").mkdir(parents=True, exist_ok=True)
    (root / ".vorn" / "config.yaml").write_text("project:\n  timezone: UTC\n")
    return root


def run_child(args, cwd, env=None, timeout=120):
    full = {k: v for k, v in os.environ.items() if k not in ("BAGGAGE", "VORN_DISABLE_SENSORS", "VORN_URL")}
    full.update(CHILD_ENV)
    full.update(env or {})
    return subprocess.run([sys.executable] + args, cwd=cwd, env=full, capture_output=True, text=True,
                          timeout=timeout)


def run_code(code, cwd, env=None):
    p = run_child(["-c", textwrap.dedent(code)], cwd, env)
    if p.returncode != 0:
        raise AssertionError(f"child failed ({p.returncode}):\n{p.stdout}\n{p.stderr}")
    return json.loads(p.stdout.strip().splitlines()[-1]), p.stderr


class NamingTest(unittest.TestCase):
    def test_application_names(self):
        for raw, name in [("pkg.app.main", "pkg.app"), ("pkg.server", "pkg.server"), ("a.b.c", "b.c"),
                          ("app.main", "app"), ("svc.api.main", "svc.api"), ("main", "main"), ("x", "x")]:
            with self.subTest(raw=raw):
                self.assertEqual(t.app_name(raw), name)

    def test_script_names(self):
        for path, raw, name in [("/repo/svc/worker.py", "svc.worker", "svc.worker"),
                                ("/repo/svc/main.py", "svc.main", "svc"),
                                ("main.py", "main", "main"),
                                ("/repo/svc/tool", "svc.tool", "svc.tool"),
                                ("/repo/a.b/run.py", "a.b.run", "b.run")]:
            with self.subTest(path=path):
                self.assertEqual(t.script_name(path), raw)
                self.assertEqual(t.app_name(raw), name)


class ClassificationTest(unittest.TestCase):
    def test_cases(self):
        proj = project()
        (proj / "tools").mkdir()
        outside = Path(tempfile.mkdtemp(prefix="vorn-noproj-"))
        code = """
            import json, os, sys, sysconfig
            from vorn.sensor import j4
            proj, outside = sys.argv[1:3]
            scripts = sysconfig.get_path("scripts")
            cases = [
                (os.path.join(proj, "tools", "run.py"), False),
                (os.path.join(outside, "run.py"), False),
                ("tools/run.py", False),
                ("run.py", False),
                (os.path.join(scripts, "tool"), False),
                ("/", False),
                ("no_such_top_level_pkg.sub.tool", True),
                ("vorn.app", True),
            ]
            out = [j4.is_entrypoint_in_repo(e, m) for e, m in cases]
            out.append(j4.is_entrypoint_in_repo(None, False))  # -c: the current directory decides
            os.chdir(outside)
            out.append(j4.is_entrypoint_in_repo("no_such_top_level_pkg", True))
            out.append(j4.is_entrypoint_in_repo(None, False))
            errors = []
            for args in [(1, False), ("x.py", 1)]:
                try:
                    j4.is_entrypoint_in_repo(*args)
                except TypeError as e:
                    errors.append(str(e))
            print(json.dumps([out, errors]))
        """
        p = run_child(["-c", textwrap.dedent(code), str(proj), str(outside)], proj)
        self.assertEqual(p.returncode, 0, p.stderr)
        out, errors = json.loads(p.stdout.strip().splitlines()[-1])
        self.assertEqual(out, [True, False, True, True, False, False, True, False, True, False, False])
        self.assertEqual(len(errors), 2)
        self.assertIn("entrypoint", errors[0])
        self.assertIn("is_module", errors[1])


# The class's members: a method's text signature, or None for a read-only attribute.
APP_MEMBERS = {
    "finish_span": "($self, span, result, attribs=None)",
    "close": "($self, process_result)",
    "before_fork": "($self)",
    "after_fork_in_parent": "($self)",
    "after_fork_in_child": "($self)",
    "get_subproc_init": "($self, with_run_context)",
    "format_run_context": "($self)",
    "start_otel_span": "($self, otel_span, py_baggage)",
    "finish_otel_span": "($self, span, result, otel_span)",
    "should_instrument": "($self, spec)",
    "collect_caches": None,
    "enter_import_scan": "($self)",
    "leave_import_scan": "($self)",
    "distributed_coverage": None,
    "parallel_config": None,
    "profile": None,
    "get_autoload_paths": "($self)",
    "get_config_fingerprint": "($self)",
    "start_span": "($self, typ, name, *, slug=None, fixture_scope=0, coverage=0, sub_span=False, self_timed=False)",
    "start_module_load": "($self, module_or_spec)",
    "register_package": "($self, name, path)",
    "instrument_module_code": "($self, py_code, module_hash)",
    "finish_module_load": "($self, span, mod_dict, module_hash)",
    "flush": "($self)",
    "log": "($self, record, exc_dump=None)",
    "inject_ast_hooks": "($self, ast, module_hash)",
    "wrap_dynamic_import": "($self, py_module)",
    "add_called_span": "($self, span_ref)",
    "install_hooks": "($self, import_hook)",
    "uninstall_hooks": "($self)",
    "import_hook": "($self, *args, **kwargs)",
    "record_import": "($self, module)",
}
# What only a pytest run has.
TEST_ONLY = ["preload", "load", "finish_load", "finish_collect", "set_load_config", "get_exit_status", "run",
             "get_collect_filter", "create_dag", "start_early_init", "get_worker_nums", "tail_logs",
             "wait_for_vassal_collect", "is_master_node", "workers_per_node", "forward_pytest_reports"]


class MemberTableTest(unittest.TestCase):
    def test_members(self):
        cls = cov_fixture.j4.AppSessionJ4
        for name, signature in APP_MEMBERS.items():
            with self.subTest(name=name):
                member = cls.__dict__.get(name)
                self.assertIsNotNone(member, name)
                if signature is None:
                    self.assertEqual(type(member).__name__, "getset_descriptor")
                elif name != "import_hook":
                    self.assertEqual(member.__text_signature__, signature)
        for name in TEST_ONLY:
            with self.subTest(name=name):
                self.assertFalse(hasattr(cls, name), name)

    def test_shared_members_on_a_live_session(self):
        proj = project()
        (proj / ".vorn" / "config.yaml").write_text("project:\n  timezone: UTC\n  collect_caches: false\n")
        out, _ = run_code("""
            import json, os
            from vorn.sensor import j4
            s = j4.AppSessionJ4(entrypoint=None, is_module=False, entry_path=os.getcwd(), kind="worker",
                                entry_module=None)
            res = {"flags": [s.collect_caches, s.distributed_coverage], "fingerprint": s.get_config_fingerprint()}
            env, fds = s.get_subproc_init(with_run_context=True)
            res["subproc"] = [all(isinstance(k, str) and isinstance(v, str) for k, v in env.items()), fds]
            text = s.format_run_context()
            res["run_context"] = text is None or isinstance(text, str)
            res["baggage_matches"] = ("BAGGAGE" in env) == (text is not None)
            errors = []
            for call in (lambda: s.get_subproc_init(1), lambda: setattr(s, "collect_caches", True),
                         lambda: setattr(s, "distributed_coverage", False)):
                try:
                    call()
                    errors.append("no error")
                except Exception as e:
                    errors.append(type(e).__name__ + ": " + str(e))
            res["errors"] = errors
            s.close(j4.SpanResult.OK)
            print(json.dumps(res))
        """, proj)
        self.assertEqual(out["flags"], [False, True])
        self.assertRegex(out["fingerprint"], r"^v6:overrides=[01],registry=[01]$")
        self.assertEqual(out["subproc"], [True, []])
        self.assertTrue(out["run_context"])
        self.assertTrue(out["baggage_matches"])
        bad_flag, caches, distributed = out["errors"]
        self.assertIn("'with_run_context' must be bool", bad_flag)
        self.assertTrue(caches.startswith("AttributeError"), caches)
        self.assertTrue(distributed.startswith("AttributeError"), distributed)


class SessionTest(unittest.TestCase):
    def test_without_entry_point_or_master(self):
        proj = project()
        out, err = run_code("""
            import json, os, types
            from vorn.sensor import j4
            s = j4.AppSessionJ4(entrypoint=None, is_module=False, entry_path=os.getcwd(), kind="worker",
                                entry_module=None)
            class Kind:
                def __init__(self, name): self.name = name
            class Scope:
                name = "opentelemetry.instrumentation.flask"
            class Span:
                def __init__(self, kind): self.kind = Kind(kind); self.instrumentation_scope = Scope()
                name = "GET /"; attributes = {}
            res = {"profile": s.profile, "parallel": list(s.parallel_config[1]), "autoload": s.get_autoload_paths()}
            span, rebound = s.start_otel_span(Span("CLIENT"), types.MappingProxyType({"vorn.run_context": "x;;"}))
            res["client"] = rebound
            s.finish_otel_span(span, j4.SpanResult.OK, Span("CLIENT"))
            span, rebound = s.start_otel_span(Span("SERVER"), types.MappingProxyType({}))
            res["server_no_key"] = rebound
            s.finish_otel_span(span, j4.SpanResult.OK, Span("SERVER"))
            for baggage in [None, {}]:
                try:
                    s.start_otel_span(Span("CONSUMER"), baggage)
                except Exception as e:
                    res.setdefault("refused", []).append([type(e).__name__, str(e)])
            try:
                s.close(1)
            except TypeError as e:
                res["close"] = str(e)
            try:
                j4.AppSessionJ4(entrypoint=None, is_module=False, entry_path=".", kind="x", entry_module=None)
            except Exception as e:
                res["second"] = type(e).__name__
            s.close(j4.SpanResult.OK)
            print(json.dumps(res))
        """, proj, {"VORN_DEBUG": "1"})
        self.assertIsNone(out["profile"])
        self.assertEqual(out["parallel"], [0])
        self.assertIsNone(out["autoload"])
        self.assertIs(out["client"], False)
        self.assertIs(out["server_no_key"], False)
        self.assertEqual(out["refused"][0][1], "baggage in otel server/consumer span")
        self.assertEqual(out["refused"][1][0], "TypeError")
        self.assertIn("py_baggage", out["refused"][1][1])
        self.assertIn("process_result", out["close"])
        self.assertIn("second", out)
        self.assertIn("Running worker ", err)
        self.assertIn("without an entry module", err)
        self.assertIn("App session started without a master, coverage_scope=None", err)

    def test_roots_and_outside_project(self):
        proj = project()
        (proj / "svc").mkdir()
        (proj / "svc" / "worker.py").write_text("X = 1\n")
        outside = Path(tempfile.mkdtemp(prefix="vorn-noproj-"))
        (outside / "tool.py").write_text("")
        code = """
            import json, os, sys
            from vorn.sensor import j4
            entry, entry_path = sys.argv[1:3]
            try:
                j4.AppSessionJ4(entrypoint=entry, is_module=False, entry_path=entry_path, kind="script",
                                entry_module=None)
                print(json.dumps(["ok"]))
            except NotImplementedError as e:
                print(json.dumps([str(e)]))
        """
        # The engine's log reaches the child's standard error only at debug level.
        debug = {"VORN_DEBUG": "1"}
        # A script outside every project, whose entry path is outside too: the workspace infers
        # a project at the root, so the session is rooted there.
        p = run_child(["-c", textwrap.dedent(code), str(outside / "tool.py"), str(outside / "tool.py")], outside,
                      debug)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(json.loads(p.stdout.splitlines()[-1]), ["ok"])
        self.assertIn(f"No project at {outside}, rooting entry {outside / 'tool.py'} at {outside}", p.stderr)
        # Outside a project, rooted at an entry path inside one.
        p = run_child(["-c", textwrap.dedent(code), str(outside / "tool.py"), str(proj / "svc")], outside, debug)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(json.loads(p.stdout.splitlines()[-1])[0], "ok")
        self.assertIn(f"No project at {outside}, rooting entry {outside / 'tool.py'} at {proj / 'svc'}", p.stderr)
        # A script of the project, registered as __main__.
        p = run_child(["-c", textwrap.dedent(code), str(proj / "svc" / "worker.py"), str(proj)], proj, debug)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn(f"Running main script {proj / 'svc'} (project {proj}, rel svc)", p.stderr)
        # A bare script name: its directory is the current one.
        p = run_child(["-c", textwrap.dedent(code), "worker.py", "worker.py"], proj / "svc")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(json.loads(p.stdout.splitlines()[-1])[0], "ok")
        # A module that cannot be found.
        out, _ = run_code("""
            import json, os
            from vorn.sensor import j4
            try:
                j4.AppSessionJ4(entrypoint="no_such_mod.main", is_module=True, entry_path=os.getcwd(), kind="m",
                                entry_module=None)
            except ImportError as e:
                print(json.dumps(str(e)))
        """, proj)
        self.assertTrue(out.startswith("VORN: Cannot load entry module/script no_such_mod.main: "), out)


SERVER = """\
import os
import sys
import types

import handlers
from vorn.app import _launch


class Kind:
    def __init__(self, name):
        self.name = name


class Scope:
    name = "opentelemetry.instrumentation.flask"


class Span:
    name = "GET /"
    attributes = {}

    def __init__(self, kind):
        self.kind = Kind(kind)
        self.instrumentation_scope = Scope()


def serve(session, scope, value):
    baggage = types.MappingProxyType({"vorn.run_context": ";;" + scope})
    span, rebound = session.start_otel_span(Span("SERVER"), baggage)
    try:
        return handlers.handle(value)
    finally:
        session.finish_otel_span(span, None, Span("SERVER"))


session = _launch.current_session()
print("session", session is not None, flush=True)
# what the session needs no module of: the product version, unittest's TestCase, the modules
# of the immutable types
print("unloaded", [m for m in ("importlib.metadata", "unittest", "decimal", "fractions", "uuid")
                   if m not in sys.modules], flush=True)
if session is not None:
    assert serve(session, "7:test:t1", 1) == 2
    session.flush()
    pid = os.fork()
    if pid == 0:
        serve(session, "9:test:t2", 5)
        handlers.other()
        from vorn.sensor.j4 import SpanResult
        session.close(SpanResult.OK)  # the last flush, sent before the process ends
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    print("child", os.waitstatus_to_exitcode(status), flush=True)
sys.exit(int(os.environ.get("SERVER_EXIT", "0")))
"""

HANDLERS = """\
def handle(x):
    return x + 1


def other():
    return 2
"""


@unittest.skipIf(ASAN, "the application forks while its threads allocate")
class EndToEndTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = project(t.graph_root())
        (cls.root / "svc").mkdir(exist_ok=True)
        (cls.root / "svc" / "server.py").write_text(SERVER)
        (cls.root / "svc" / "handlers.py").write_text(HANDLERS)
        cls.address = t.master_start()

    def launch(self, scope, env=None):
        bag = t.baggage(self.address, None, scope)
        return run_child(["-m", "vorn.app", "svc/server.py"], self.root, dict({"BAGGAGE": bag}, **(env or {})))

    def test_request_coverage_reaches_the_master(self):
        hellos = t.master_events().count("hello")
        p = self.launch("3:subproc:outer")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertIn("session True", p.stdout)
        self.assertIn("child 0", p.stdout)
        self.assertTrue(t.master_wait("hello", hellos + 2), t.master_events())
        self.assertTrue(t.master_wait("baseline", 1), t.master_events())
        self.assertTrue(t.master_wait("fat", 1), t.master_events())
        self.assertFalse([e for e in t.master_events() if e.startswith("error")], t.master_events())
        # The master files what a process recorded for a test's scope under that test's scope.
        units, _ = t.graph_span("remote", "test:t1")
        self.assertEqual(units, ["handlers:1"], "the request's code counts for the test that sent it")
        units, _ = t.graph_span("remote", "test:t2")
        self.assertEqual(units, ["handlers:1", "handlers:5"], "a forked child reconnects and reports its requests")

    def test_sensors_disabled_and_outcome(self):
        p = self.launch("3:subproc:outer", {"VORN_DISABLE_SENSORS": "1", "SERVER_EXIT": "3", "VORN_DEBUG": "1"})
        self.assertEqual(p.returncode, 3, p.stdout + p.stderr)
        self.assertIn("vorn sensors disabled", p.stderr)

    def test_without_run_context_runs_unchanged(self):
        p = run_child(["-m", "vorn.app", "svc/server.py"], self.root)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertIn("session False", p.stdout)
        self.assertNotIn("App session", p.stderr)

    def test_start_up_hook(self):
        # Any interpreter of the environment: the installed vorn_app.pth starts the session.
        bag = t.baggage(self.address, None, "4:test:hook")
        p = run_child(["svc/server.py"], self.root, {"BAGGAGE": bag})
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertIn("session True", p.stdout)
        self.assertIn("unloaded ['importlib.metadata', 'unittest', 'decimal', 'fractions', 'uuid']", p.stdout)
        p = run_child(["-c", "import sys; print(sorted(m for m in sys.modules if m.split('.')[0] == 'vorn'))"],
                      self.root)
        # inactive, the hook imports nothing of vorn: pytest would warn it cannot rewrite it
        self.assertEqual(p.stdout.strip(), "[]", p.stderr)

    def test_start_up_hook_for_code_given_with_c(self):
        # A test's `python -c "import handlers; ..."`: what the code runs counts for the test.
        hellos = t.master_events().count("hello")
        bag = t.baggage(self.address, None, "5:test:c")
        p = run_child(["-c", "import handlers; print(handlers.other())"], self.root / "svc", {"BAGGAGE": bag})
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertEqual(p.stdout.strip(), "2")
        # nothing of ours on the child's standard error, which is the test's (the hook runs
        # twice where the site module reads a directory twice: one session, no error)
        self.assertEqual(p.stderr, "")
        self.assertTrue(t.master_wait("hello", hellos + 1), t.master_events())
        self.assertTrue(t.master_wait("fat", 1), t.master_events())
        units, _ = t.graph_span("remote", "test:c")
        self.assertEqual(units, ["handlers:5"])


if __name__ == "__main__":
    unittest.main()
