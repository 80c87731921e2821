"""The session class's run methods beyond the engine slot's own: preload, load, the run
settings, the collect filter, the wait for the vassal's collection, the queries, log tailing
and the telemetry flush."""
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
# GCC's AddressSanitizer can leave its allocator lock held in a forked child.
from sanitizer import ASAN


def run_script(code, *args, env=None, cwd=None, timeout=120):
    """Runs code in a fresh interpreter (the session is process-wide); its output lines."""
    full = dict(os.environ, **(env or {}))
    p = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], capture_output=True, text=True,
                       env=full, cwd=cwd, timeout=timeout)
    if p.returncode != 0:
        raise AssertionError(f"exit {p.returncode}\n{p.stdout}\n{p.stderr}")
    return p.stdout.strip().splitlines()


# A session constructed for real over the scripted master: offline, an empty HOME, a fresh
# pytest root (argv[1]); `config(**over)` is its early config.
CONSTRUCTED = """
import json, os, pathlib, sys, types
sys.path.insert(0, {here!r})
from test_session_parts import namespace
import _j4_test as t
InternalError = t.internal_error_class()
ROOT = pathlib.Path(sys.argv[1])

class Config(types.SimpleNamespace):
    def getini(self, name):
        return self.ini[name]

def config(ini=None, **over):
    ns = namespace(**dict(dict(vorn_offline=True, vorn_capture=False, ignore=None, importmode="prepend"), **over))
    return Config(known_args_namespace=ns, rootpath=ROOT, inipath=None, ini=ini or {{"testpaths": []}})

def error(call):
    try:
        call()
    except BaseException as e:  # the internal error is no Exception
        return f"{{type(e).__name__}}: {{e}}"
    return "no error"
"""


class LiveMethodsTest(unittest.TestCase):
    """The methods that reach the live session, on a constructed session."""

    def construct(self, body, root=None, env=None):
        root = root or Path(tempfile.mkdtemp()).resolve()
        home = Path(tempfile.mkdtemp())
        full = {k: v for k, v in os.environ.items() if k not in ("VORN_URL", "VORN_ENV", "VORN_HOME")}
        full.update(HOME=str(home), **(env or {}))
        code = CONSTRUCTED.format(here=str(HERE)) + textwrap.dedent(body)
        p = subprocess.run([sys.executable, "-c", code, str(root)], capture_output=True, text=True, env=full,
                           cwd=root, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.log = p.stdout + p.stderr
        return p.stdout.strip().splitlines()

    def test_preload_scope(self):
        root = Path(tempfile.mkdtemp()).resolve()
        (root / "tests").mkdir()
        (root / "real").mkdir()
        (root / "link").symlink_to(root / "real")
        cases = [
            # (namespace overrides, ini, expected scope)
            (dict(file_or_dir=["tests/a.py::t", "b"]), None, [["tests/a.py::t", "b"], [], True]),
            (dict(file_or_dir=[]), {"testpaths": ["tests", "more"]}, [["tests", "more"], [], True]),
            (dict(file_or_dir=None), None, "TypeError"),  # None has no length: raised
            (dict(ignore=["link", str(root / "real"), "missing", "missing"]), None,
             [[], [str(root / "real"), "missing"], True]),
            (dict(ignore=7), None, [[], [], True]),  # not iterable: nothing ignored
            (dict(importmode="importlib"), None, [[], [], False]),
            (dict(importmode="append"), None, [[], [], True]),
            (dict(importmode=None), None, [[], [], True]),
            (dict(importmode=3), None, "TypeError"),
            (dict(file_or_dir=["a", 1]), None, "TypeError"),
        ]
        out = self.construct("""
            s = t.constructed_session(config(), object())
            for over, ini in json.loads(sys.argv[2]):
                try:
                    s.preload(config(ini=ini, **over))
                    print(json.dumps(list(t.select_scope(s))))
                except Exception as e:
                    print(json.dumps(type(e).__name__))
            # a namespace without file_or_dir: no paths, no error; without ignore or importmode: raised
            ns = config().known_args_namespace
            del ns.file_or_dir
            s.preload(types.SimpleNamespace(known_args_namespace=ns))
            print(json.dumps(list(t.select_scope(s))))
            for name in ("ignore", "importmode"):
                c = config()
                delattr(c.known_args_namespace, name)
                print(json.dumps(error(lambda: s.preload(c))))
            print(json.dumps(error(lambda: s.preload())))
        """.replace("sys.argv[2]", repr(json.dumps([[c[0], c[1]] for c in cases]))), root=root)
        got = [json.loads(line) for line in out[-(len(cases) + 4):]]
        for (over, _, want), have in zip(cases, got):
            with self.subTest(over=over):
                self.assertEqual(have, want)
        self.assertEqual(got[len(cases)], [[], [], True])
        self.assertEqual(got[len(cases) + 1], "AttributeError: 'Namespace' object has no attribute 'ignore'")
        self.assertEqual(got[len(cases) + 2], "AttributeError: 'Namespace' object has no attribute 'importmode'")
        self.assertIn("early_config", got[len(cases) + 3])
        self.assertIn("Cannot determine real path of ignored: missing: No such file or directory (os error 2)",
                      self.log)

    def test_load_adds_new_sys_path_dirs(self):
        root = Path(tempfile.mkdtemp()).resolve()
        (root / "src").mkdir()
        (root / "lib").mkdir()
        (root / "file.py").write_text("")
        outside = Path(tempfile.mkdtemp()).resolve()
        out = self.construct(f"""
            s = t.constructed_session(config(), object())
            t.clear_events()
            before = t.import_dirs(s)
            sys.path[:0] = ["", {str(root / "src")!r}, pathlib.Path({str(root / "lib")!r}), "lib",
                            {str(root / "file.py")!r}, {str(root / "missing")!r}, {outside.as_posix()!r}]
            s.load()
            s.load()  # known directories are not added again
            added = [d for d in t.import_dirs(s) if d not in before]
            print(json.dumps(added))
            print(json.dumps(t.slot_events()))
            sys.path.insert(0, 5)
            print(json.dumps(error(s.load)))
        """, root=root)
        added = json.loads(out[-3])
        self.assertEqual(len(added), 2, added)
        self.assertTrue(added[0].endswith(":src") and added[1].endswith(":lib"), added)
        self.assertEqual(json.loads(out[-2]), ["load", "load"])  # then the engine session loads
        self.assertEqual(json.loads(out[-1]), "TypeError: expected str, bytes or os.PathLike object, not int")
        self.assertIn(f"sys.path grew an unclassified dir after session start: {outside}", self.log)

    def test_set_load_config(self):
        root = Path(tempfile.mkdtemp()).resolve()
        (root / "conf").mkdir()
        out = self.construct(f"""
            s = t.constructed_session(config(vorn_profile="nightly"), object())
            t.clear_events()
            s.set_load_config([{str(root / "conf" / "vorn_autoload.py")!r}, ROOT / "x.py"])
            s.set_load_config(autoload_paths=[])  # replaces the first
            print(json.dumps(t.slot_events()))
            for bad in ("rel.py", ["rel.py"], None):
                print(json.dumps(error(lambda: s.set_load_config(bad))))
            print(json.dumps(error(lambda: s.set_load_config())))
        """, root=root)
        # the option is an override the engine build settles; the settings are as built
        self.assertEqual(json.loads(out[-5]), ["set_load_config 'nightly' false conf/vorn_autoload.py x.py",
                                                "set_load_config 'nightly' false"])
        self.assertEqual(json.loads(out[-4]), "TypeError: argument 'autoload_paths': Can't extract `str` to `Vec`")
        self.assertEqual(json.loads(out[-3]), "InternalError: resolve_path requires an absolute path: rel.py")
        self.assertIn("autoload_paths", json.loads(out[-2]))
        self.assertIn("autoload_paths", json.loads(out[-1]))

    def test_queries(self):
        root = Path(tempfile.mkdtemp()).resolve()
        (root / ".vorn").mkdir()
        (root / ".vorn" / "config.yaml").write_text("project:\n  collect_caches: false\n")
        out = self.construct("""
            s = t.constructed_session(config(vorn_workers=3), object())
            print(json.dumps([s.profile, s.workers_per_node, list(s.parallel_config), s.collect_caches,
                              s.distributed_coverage, s.get_config_fingerprint()]))
            print(json.dumps([s.forward_pytest_reports, error(lambda: setattr(s, "forward_pytest_reports", True)),
                              s.forward_pytest_reports]))
            print(json.dumps([error(lambda: setattr(s, "forward_pytest_reports", 1)),
                              error(lambda: delattr(s, "forward_pytest_reports")), s.forward_pytest_reports,
                              error(lambda: setattr(s, "profile", "x"))]))
            env, fds = s.get_subproc_init(False)
            env_rc, fds_rc = s.get_subproc_init(with_run_context=True)
            text = s.format_run_context()
            print(json.dumps([fds, fds_rc, ("BAGGAGE" in env_rc) == (text is not None),
                              all(isinstance(k, str) and isinstance(v, str) for k, v in env_rc.items()),
                              env_rc.get("VORN_CONSOLE_FD")]))
            print(json.dumps([error(lambda: s.get_subproc_init(1)), error(lambda: s.get_subproc_init())]))
            print(json.dumps(s.flush()))
        """, root=root, env={"VORN_CONSOLE_FD": "7"})
        profile, per_node, parallel, caches, distributed, fingerprint = json.loads(out[-6])
        self.assertEqual((profile, per_node, parallel, caches, distributed), (None, 3, [3, [0]], False, True))
        self.assertRegex(fingerprint, r"^v6:overrides=[01],registry=[01]$")
        self.assertEqual(json.loads(out[-5]), [False, "no error", True])
        wrong, deleted, kept, read_only = json.loads(out[-4])
        self.assertIn("'forward'", wrong)
        self.assertTrue(deleted.startswith("TypeError"), deleted)
        self.assertTrue(kept)
        self.assertTrue(read_only.startswith("AttributeError"), read_only)
        self.assertEqual(json.loads(out[-3]), [[7], [7], True, True, "7"])
        bad_flag, missing = json.loads(out[-2])
        self.assertIn("'with_run_context' must be bool", bad_flag)
        self.assertIn("with_run_context", missing)
        self.assertIsNone(json.loads(out[-1]))
        # the option's profile
        out = self.construct("""
            print(json.dumps(t.constructed_session(config(vorn_profile="p"), object()).profile))
        """)
        self.assertEqual(json.loads(out[-1]), "p")

    @unittest.skipIf(ASAN, "forks while other threads allocate")
    def test_early_init_on_the_vassal(self):
        out_dir = Path(tempfile.mkdtemp())
        out = self.construct(f"""
            import threading
            from scripted_hooks import Hooks
            j4 = t.j4_module()
            OUT = pathlib.Path({str(out_dir)!r})
            s = t.constructed_session(config(vorn_workers=3), Hooks(lambda item, next_nodeid, span: b""))
            master_dag = s.create_dag()
            master_errors = [error(lambda: s.start_early_init(master_dag)), error(lambda: s.start_early_init("d")),
                             error(lambda: s.start_early_init()), type(master_dag).__name__]
            s.finish_load()
            if not s.is_master_node:  # the forked vassal: workers 0 and 1, three per node
                def per_worker():
                    rc = j4.RunContext.current()
                    (OUT / threading.current_thread().name).write_text(json.dumps([rc.worker_num, rc.is_main]))
                dag = s.create_dag()
                dag.add_task("seed", per_worker, True)
                errors = s.start_early_init(dag=dag).wait()
                (OUT / "vassal").write_text(json.dumps([errors, os.getpid()]))
                os._exit(0)
            s.get_exit_status()
            print(json.dumps(master_errors))
            print(json.dumps(os.getpid()))
        """)
        bad_master, bad_type, missing, dag_type = json.loads(out[-2])
        self.assertEqual(bad_master, "InternalError: get_worker_range on master")
        self.assertRegex(bad_type, r"^TypeError: .*'dag'")
        self.assertIn("dag", missing)
        self.assertEqual(dag_type, "Dag")
        errors, vassal_pid = json.loads((out_dir / "vassal").read_text())
        self.assertEqual(errors, [])
        self.assertNotEqual(vassal_pid, json.loads(out[-1]))
        slots = {name: json.loads((out_dir / name).read_text()) for name in os.listdir(out_dir) if name != "vassal"}
        # the worker at a multiple of the workers per node is its node's main worker
        self.assertEqual(slots, {"seed.jw00": [0, True], "seed.jw01": [1, False]})

    def test_tail_logs_until_exit_status(self):
        logs = Path(tempfile.mkdtemp())
        (logs / "redis.log").write_text("")
        out = self.construct(f"""
            import time
            def collector_threads():
                names = []
                for task in os.listdir("/proc/self/task"):
                    try:
                        names.append(open(f"/proc/self/task/{{task}}/comm").read().strip())
                    except OSError:
                        pass
                return names.count("vorn-log-collec")
            def wait_for(n):
                deadline = time.monotonic() + 30
                while collector_threads() != n and time.monotonic() < deadline:
                    time.sleep(0.01)
                return collector_threads()
            s = t.constructed_session(config(), object())
            print(json.dumps([error(lambda: s.tail_logs("x")), error(lambda: s.tail_logs([1])),
                              error(lambda: s.tail_logs())]))
            s.tail_logs([{str(logs / "*.log")!r}])
            s.tail_logs(patterns=[{str(logs / "*.log")!r}])  # replaces the first
            running = wait_for(1)
            status = s.get_exit_status()
            print(json.dumps([running, collector_threads(), status]))
        """)
        str_err, item_err, missing = json.loads(out[-2])
        for e in (str_err, item_err, missing):
            self.assertIn("patterns", e)
        self.assertTrue(str_err.startswith("TypeError"), str_err)
        self.assertEqual(json.loads(out[-1]), [1, 0, 0])


# The scripted master, its forked local vassal and two forked workers.
WHOLE_RUN = """
import json, os, sys, threading, time, _j4_test as t
from scripted_hooks import Hooks, Item

InternalError = t.internal_error_class()
MODE, GO = sys.argv[1], sys.argv[2]

def error(call):
    try:
        call()
    except BaseException as e:
        return f"{type(e).__name__}: {e}"
    return "no error"

hooks = Hooks(lambda item, next_nodeid, span: b"P" + item.name.encode())
s = t.scripted_session(hooks)
s.finish_load()
if not s.is_master_node:
    # the vassal collects once the master's thread (running while the master waits) says so
    deadline = time.monotonic() + 30
    while not os.path.exists(GO) and time.monotonic() < deadline:
        time.sleep(0.01)
    note = {"go_seen": os.path.exists(GO), "filter": s.get_collect_filter(), "wait": error(s.wait_for_vassal_collect)}
    if MODE == "fail":
        s.finish_collect(errors=["boom"], collect_reports=b"\\x00rep\\xff")
    else:
        s.finish_collect(test_infos=[(Item(f"t.py::{n}"), {}) for n in "abc"])
    with open(GO + ".vassal", "w") as f:
        json.dump(note, f)
    s.run()
    os._exit(s.get_exit_status())

waiting = threading.Event()

def go():
    waiting.wait(30)
    with open(GO, "w"):
        pass

threading.Thread(target=go).start()
waiting.set()
out = {"first": s.wait_for_vassal_collect(), "again": s.wait_for_vassal_collect(),
       "filter_on_master": error(s.get_collect_filter)}
s.run()
out["status"] = s.get_exit_status()
out["reports"] = sorted(r.decode("latin-1") for r in hooks.reports)
out["after"] = [error(s.wait_for_vassal_collect), error(s.get_collect_filter)]
out["attrs"] = [s.profile, s.workers_per_node, s.parallel_config]
import inspect
out["signatures"] = {name: str(inspect.signature(getattr(s, name))) for name in (
    "preload", "load", "set_load_config", "get_collect_filter", "wait_for_vassal_collect", "tail_logs", "flush",
    "get_subproc_init", "format_run_context", "get_config_fingerprint")}
out["tail_doc"] = s.tail_logs.__doc__
print(json.dumps(out, default=lambda b: b.decode("latin-1")))
"""


@unittest.skipIf(ASAN, "forks under AddressSanitizer")
class CollectionHandOverTest(unittest.TestCase):
    """The master waits for its forked vassal's collection with the interpreter lock given up;
    the vassal reads its collect filter."""

    def run_job(self, mode):
        go = Path(tempfile.mkdtemp()) / "go"
        out = run_script(WHOLE_RUN, mode, str(go), cwd=HERE, timeout=120)
        vassal = json.loads(Path(str(go) + ".vassal").read_text())
        return json.loads(out[-1]), vassal

    def test_collected(self):
        out, vassal = self.run_job("ok")
        self.assertEqual(out["first"], [3, None, 0, 0, 0, 0, None])
        self.assertEqual(out["again"], [3, None, 0, 0, 0, 0, None])
        self.assertEqual(out["filter_on_master"], "InternalError: get_load_plan on master")
        self.assertEqual(out["status"], 0)
        self.assertEqual(out["reports"], ["Pt.py::a", "Pt.py::b", "Pt.py::c"])
        self.assertEqual(out["after"], ["InternalError: session poisoned"] * 2)
        self.assertEqual(out["attrs"], ["nightly", 3, [3, [0, 3]]])
        self.assertTrue(vassal["go_seen"])
        self.assertEqual(vassal["filter"], [True, ["/srv/tests", "/srv/more tests"]])
        self.assertEqual(vassal["wait"], "InternalError: wait_for_vassal_collect needs the master session, not the Vassal")
        self.assertEqual(out["signatures"], {
            "preload": "(early_config)", "load": "()", "set_load_config": "(autoload_paths)",
            "get_collect_filter": "()", "wait_for_vassal_collect": "()", "tail_logs": "(patterns)", "flush": "()",
            "get_subproc_init": "(with_run_context)", "format_run_context": "()", "get_config_fingerprint": "()"})
        self.assertTrue(out["tail_doc"].startswith("Tail sidecar service logs (mariadb, redis, postgres, ...)"))

    def test_failed_collection_reports_handed_out_once(self):
        out, _ = self.run_job("fail")
        self.assertEqual(out["first"], [0, "\x00rep\xff", 0, 0, 0, 0, None])
        self.assertEqual(out["again"], [0, None, 0, 0, 0, 0, None])
        self.assertEqual(out["status"], 1)
        self.assertEqual(out["reports"], [])


if __name__ == "__main__":
    unittest.main()
