"""The pytest plugin: its options as pytest parses them, a run without --vorn, the usage error,
and the roles driven over a stand-in session class (`fake_j4`: the kit's live session with
the engine's lifecycle played in one process) on a small project, so the test modules really
go through the session's loader, pytest's assertion rewriting and the worker hooks."""
import json
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import types
import unittest

try:
    import pytest  # noqa: F401
    from _pytest.config.argparsing import Parser
except ImportError:  # interpreters without pytest
    Parser = None

OPTION_ATTRS = [
    "vorn_trace", "vorn_debug", "vorn_offline", "vorn_web_tunnel", "vorn_canary", "vorn_profile", "vorn_capture",
    "vorn_discover_deps", "vorn_apply_discovery", "vorn_keep_modules", "vorn_disable_sensors",
    "vorn_threaded_workers", "vorn_workers", "vorn_no_baseline", "vorn_stealing", "vorn_baseline",
    "vorn_rerun_unhealthy", "vorn_max_worker_mem_mb", "vorn_no_coverage_stats", "vorn_skip_redundant",
    "vorn_incremental_line_coverage", "vorn_cov_file", "vorn_cov_format",
]

PROJECT = {
    ".vorn/config.yaml": "project:\n  timezone: UTC\n",
    "pytest.ini": """
        [pytest]
        markers =
            vorn_node_mutex: runs alone on its node
        """,
    "conftest.py": """
        import os
        import pytest
        CONFTEST_ASSERT = None
        try:
            assert 1 + 1 == 3
        except AssertionError as e:
            CONFTEST_ASSERT = str(e)

        @pytest.fixture(scope="session")
        def db():
            # a process started here (a server) belongs to the fixture, not to the first test
            return {"rows": 3, "baggage": os.environ.get("BAGGAGE")}

        @pytest.fixture
        def row(db):
            return db["rows"] - 2

        @pytest.fixture
        def broken():
            raise RuntimeError("fixture broke")

        def pytest_collection_modifyitems(config, items):
            for item in items:
                if item.name == "test_skip_hook":
                    item.add_marker(pytest.mark.skip(reason="by a hook"))
        """,
    "test_a.py": """
        import builtins, os, sys
        import pytest
        import conftest

        def test_ok(db, row):
            assert db["rows"] == 3 and row == 1
            assert db["baggage"] == "vorn.run_context=fixture:db"
            assert os.environ["BAGGAGE"] == "vorn.run_context=test:test_a.py::test_ok"

        def test_fail():
            x = 3
            assert x == 4, "x was off"

        @pytest.mark.skip(reason="by mark")
        def test_skip_mark():
            pass

        def test_skip_code():
            pytest.skip("in code")

        @pytest.mark.skipif(sys.platform != "nowhere", reason="not here")
        def test_skipif_mark():
            pass

        def test_skip_hook():
            pass

        @pytest.mark.xfail
        def test_xfail():
            assert False

        @pytest.mark.xfail
        def test_xpass():
            pass

        def test_setup_error(broken):
            pass

        def test_forced():
            from vorn.pytest.test_session import TestSession
            try:
                raise ValueError("guard tripped")
            except ValueError as e:
                TestSession.instance.worker.force_test_error = e  # caught by the test, still fails it

        @pytest.mark.vorn_node_mutex
        def test_env():
            assert os.environ.get("BAGGAGE") == "vorn.run_context=test:test_a.py::test_env"
            assert conftest.CONFTEST_ASSERT == "assert (1 + 1) == 3"

        def test_plain():
            # without --vorn nothing of the engine is in place
            assert not any("vorn" in type(f).__module__ for f in sys.meta_path)
            assert builtins.__import__.__module__ == "builtins"
        """,
    "sub/test_b.py": """
        def test_sub():
            assert True
        """,
}


def write_project(root):
    for rel, text in PROJECT.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(textwrap.dedent(text).lstrip("\n"))


@unittest.skipIf(Parser is None, "this interpreter has no pytest")
class OptionsTest(unittest.TestCase):
    def parse(self, *args):
        from vorn.pytest import plugin

        parser = Parser(_ispytest=True)
        plugin.pytest_addoption(parser)
        return parser.parse(list(args))

    def test_defaults_as_the_session_reads_them(self):
        ns = self.parse()
        self.assertIs(ns.vorn, False)
        for name in OPTION_ATTRS:
            self.assertTrue(hasattr(ns, name), name)
        for name in ("vorn_capture", "vorn_skip_redundant", "vorn_incremental_line_coverage", "vorn_workers",
                     "vorn_profile", "vorn_apply_discovery", "vorn_baseline", "vorn_cov_file", "vorn_cov_format"):
            self.assertIsNone(getattr(ns, name), name)
        self.assertEqual(ns.vorn_max_worker_mem_mb, 0)
        self.assertEqual(ns.vorn_rerun_unhealthy, [])
        self.assertIs(ns.vorn_no_coverage_stats, False)

    def test_values(self):
        cases = [
            (["--vorn-skip-redundant"], "vorn_skip_redundant", True),
            (["--vorn-no-skip-redundant"], "vorn_skip_redundant", False),
            (["--vorn-no-capture"], "vorn_capture", False),
            (["--vorn-incremental-line-coverage"], "vorn_incremental_line_coverage", True),
            (["--vorn-workers", "4"], "vorn_workers", 4),
            (["--vorn-max-worker-mem-mb", "512"], "vorn_max_worker_mem_mb", 512),
            (["--vorn-baseline", "j1", "--vorn-baseline", "0312.4"], "vorn_baseline", ["j1", "0312.4"]),
            (["--vorn-baseline", "0b2f8c1e-4c3a-4a59-9a57-0c8d7d1f2e3a"], "vorn_baseline",
             ["0b2f8c1e-4c3a-4a59-9a57-0c8d7d1f2e3a"]),
            (["--vorn-rerun-unhealthy", "j3"], "vorn_rerun_unhealthy", ["j3"]),
            (["--vorn-profile", "nightly"], "vorn_profile", "nightly"),
            (["--vorn-cov-file", "c.xml", "--vorn-cov-format", "xml"], "vorn_cov_format", "xml"),
            (["--vorn-no-coverage-stats"], "vorn_no_coverage_stats", True),
            (["--vorn", "--vorn-trace"], "vorn_trace", True),
        ]
        for args, name, value in cases:
            with self.subTest(args=args):
                self.assertEqual(getattr(self.parse(*args), name), value)
        # the list default is not shared between parses
        self.parse("--vorn-rerun-unhealthy", "j9")
        self.assertEqual(self.parse().vorn_rerun_unhealthy, [])

    def test_bad_values_are_usage_errors(self):
        for args in (["--vorn-workers", "-1"], ["--vorn-workers", "two"], ["--vorn-workers", "0"],
                     ["--vorn-max-worker-mem-mb", "-5"], ["--vorn-cov-format", "json"],
                     ["--vorn-baseline", "yesterday"], ["--vorn-baseline", "j1x"]):
            with self.subTest(args=args), self.assertRaises(pytest.UsageError):
                self.parse(*args)


@unittest.skipIf(Parser is None, "this interpreter has no pytest")
class ReportBytesTest(unittest.TestCase):
    def test_unreadable_report_is_a_failure(self):
        from vorn.pytest.test_session import decode_report

        for raw in (b"", b"\x00\xff", b'{"reports": []}', b'{"nodeid": "t", "reports": [{"$report_type": "X"}]}'):
            with self.subTest(raw=raw):
                config = types.SimpleNamespace(hook=types.SimpleNamespace(
                    pytest_report_from_serializable=lambda config, data: None))
                nodeid, reports, reasons = decode_report(config, raw)
                self.assertEqual([r.outcome for r in reports], ["failed"])
                self.assertIn("unreadable test report", reports[0].longreprtext)
                self.assertEqual(reasons, [])


@unittest.skipIf(Parser is None, "this interpreter has no pytest")
class RunTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.root = os.path.realpath(tmp.name)
        write_project(self.root)
        self.out = os.path.join(self.root, "fake_out.json")

    def pytest(self, *args, role="vassal", env=None):
        full = dict(os.environ, FAKE_J4_ROLE=role, FAKE_J4_OUT=self.out, FAKE_J4_ROOT=self.root,
                    PYTHONDONTWRITEBYTECODE="1", **(env or {}))
        return subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-p", "fake_j4", *args],
                              cwd=self.root, capture_output=True, text=True, timeout=120, env=full)

    def fake_out(self):
        with open(self.out) as f:
            return json.load(f)

    def test_without_vorn_pytest_is_unchanged(self):
        plain = self.pytest("-q")
        loaded = self.pytest("-q", "-p", "vorn.pytest.plugin")
        self.assertEqual(loaded.returncode, plain.returncode)
        self.assertEqual(plain.stdout.splitlines()[-1].split(" in ")[0], loaded.stdout.splitlines()[-1].split(" in ")[0])
        self.assertIn("x was off", loaded.stdout)
        self.assertIn("1 passed", self.pytest("-q", "-p", "vorn.pytest.plugin", "test_a.py::test_plain").stdout)
        self.assertFalse(os.path.exists(self.out))  # no session was built

    def test_threaded_workers_is_a_usage_error(self):
        p = self.pytest("-p", "vorn.pytest.plugin", "--vorn", "--vorn-threaded-workers")
        self.assertEqual(p.returncode, 4, p.stdout + p.stderr)
        self.assertIn("--vorn-threaded-workers is not supported yet", p.stderr)
        self.assertFalse(os.path.exists(self.out))

    def vassal_run(self, *args, env=None):
        modules = ["conftest.py", "test_a.py", "sub/test_b.py"]
        p = self.pytest("-p", "vorn.pytest.plugin", "--vorn", *args,
                        env=dict(FAKE_J4_MODULES=json.dumps(modules), **(env or {})))
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertEqual(p.stdout, "")  # a vassal prints nothing: the master reports
        return self.fake_out()

    def test_vassal_and_worker(self):
        out = self.vassal_run("-k", "not test_plain")
        events = out["events"]
        self.assertEqual(events[:4], ["construct", "preload", "load", "finish_load"])
        self.assertEqual(events[4:7], ["start program.load collect", "finish program.load collect", "finish_collect"])
        self.assertEqual(out["modules"], {"conftest.py": "FinishedExec", "test_a.py": "FinishedExec",
                                          "sub/test_b.py": "FinishedExec"})
        collect = out["collect"]
        self.assertEqual(collect["deselected"], ["test_a.py::test_plain"])
        self.assertIn("db", collect["tests"]["test_a.py::test_ok"])
        self.assertIn("sub/test_b.py::test_sub", collect["tests"])

        r = out["results"]
        expected = {
            "test_ok": "OK", "test_fail": "FAILED", "test_skip_mark": "SKIPPED_BY_CONFIG",
            "test_skip_code": "SKIPPED_IN_CODE", "test_skipif_mark": "SKIPPED_BY_CONFIG",
            # a hook may decide by the command line: not a skip the source vouches for
            "test_skip_hook": "SKIPPED_IN_CODE", "test_xfail": "XFAIL", "test_xpass": "XPASS",
            "test_setup_error": "ERROR", "test_forced": "ERROR", "test_env": "OK",
        }
        for name, result in expected.items():
            with self.subTest(test=name):
                res = r[f"test_a.py::{name}"]
                self.assertEqual(res["result"], result, res["error"])
                self.assertFalse(res["finished"])  # the engine finishes the test's span
        self.assertEqual(r["sub/test_b.py::test_sub"]["result"], "OK")
        fail = r["test_a.py::test_fail"]["error"]
        self.assertIn("x was off", fail)
        self.assertIn("assert 3 == 4", fail)  # rewritten by pytest's rewriting on the session's tree
        self.assertIn("fixture broke", r["test_a.py::test_setup_error"]["error"])
        self.assertIn("guard tripped", r["test_a.py::test_forced"]["error"])
        self.assertEqual(r["test_a.py::test_env"]["marks"], ["node_mutex"])
        self.assertEqual(r["test_a.py::test_env"]["baggage"], "vorn.run_context=test:test_a.py::test_env")
        # each fixture records into a span of its own, set up once (session) or per test
        # (function); every test that uses a fixture calls its span
        self.assertEqual(sorted(r["test_a.py::test_ok"]["called"]),
                         [["fixture", "db", 20 | 32], ["fixture", "row", 16 | 32]])
        self.assertEqual(r["test_a.py::test_setup_error"]["called"], [["fixture", "broken", 16 | 32]])
        self.assertEqual(r["test_a.py::test_fail"]["called"], [])
        fixture_spans = [s for s in out["spans"] if s[0] == "fixture"]
        self.assertEqual([s[1] for s in fixture_spans], ["db", "row", "broken"])
        self.assertEqual(fixture_spans[0][2], {"fixture_scope": 20, "coverage": 1})
        self.assertEqual(fixture_spans[1][2], {"fixture_scope": 16, "coverage": 1})
        self.assertEqual([s[3] for s in fixture_spans], ["OK", "OK", "ERROR"])
        self.assertTrue(all(s[4] for s in fixture_spans))
        self.assertEqual(events[7], "run")

        # the master re-emits the worker's reports: pytest's output, the summary, the engine's status
        reports = os.path.join(self.root, "reports.json")
        with open(reports, "w") as f:
            json.dump([res["report"] for res in r.values()], f)
        p = self.pytest("-p", "vorn.pytest.plugin", "--vorn", "-rA", role="master",
                        env=dict(FAKE_J4_COLLECTED=str(len(r)), FAKE_J4_REPORTS=reports))
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)  # pytest's status for failed tests
        self.assertIn("x was off", p.stdout)
        self.assertIn("assert 3 == 4", p.stdout)
        self.assertIn("guard tripped", p.stdout)
        self.assertRegex(p.stdout, r"2 failed, 3 passed, 4 skipped, 1 xfailed, 1 xpassed, 1 error")
        self.assertIn("vorn: tests run and why", p.stdout)
        # by default each cause once with its number of tests
        self.assertIn("\n1 test: changed: test_a.py::test_fail\n", p.stdout)
        self.assertIn("ran 12 tests", p.stdout)
        self.assertNotIn("%]", p.stdout)  # no progress against the engine's count

    def write(self, files):
        for rel, text in files.items():
            with open(os.path.join(self.root, rel), "w") as f:
                f.write(textwrap.dedent(text).lstrip("\n"))

    def test_batches_start_from_a_clean_set_up_stack(self):
        """A batch's last test (no next announced) and a test whose announced successor another
        worker stole leave nothing set up that the next test, in another module, trips on."""
        module = """
            import pytest
            import conftest

            @pytest.fixture(scope="module")
            def mod(request):
                assert request.module.__name__ not in conftest.LIVE, "set up twice"
                conftest.LIVE.add(request.module.__name__)
                yield
                conftest.LIVE.remove(request.module.__name__)

            def test_1(mod):
                pass

            def test_2(mod):
                pass

            def test_3(mod):
                pass
            """
        self.write({"test_m1.py": module, "test_m2.py": module})
        with open(os.path.join(self.root, "conftest.py"), "a") as f:
            f.write("\nLIVE = set()\n")
        plan = [["test_m1.py::test_1", "test_m1.py::test_2", False],
                ["test_m1.py::test_2", None, False],  # the batch's end, without the engine's teardown call
                ["test_m2.py::test_1", "test_m2.py::test_3", False],  # test_3 stolen
                ["test_m1.py::test_3", "test_m2.py::test_2", False],  # test_2 stolen
                ["test_m2.py::test_3", None, True]]
        out = self.vassal_run("test_m1.py", "test_m2.py", env=dict(FAKE_J4_PLAN=json.dumps(plan)))
        results = {k: (v["result"], v["error"]) for k, v in out["results"].items()}
        self.assertEqual({k: r for k, (r, _) in results.items()}, {k: "OK" for k, *_ in plan}, results)

    def test_each_test_runs_through_the_whole_run_protocol(self):
        """Other plugins' wrappers of pytest_runtest_protocol apply (here pytest's warnings
        filters), and the warnings a worker records reach the master's summary."""
        self.write({"test_w.py": """
            import warnings
            import pytest

            @pytest.mark.filterwarnings("error::UserWarning")
            def test_warning_is_an_error():
                warnings.warn("made an error", UserWarning)

            def test_warning_noted():
                warnings.warn("just noted", UserWarning)
            """})
        out = self.vassal_run("test_w.py")
        r = out["results"]
        self.assertEqual(r["test_w.py::test_warning_is_an_error"]["result"], "FAILED")
        self.assertEqual(r["test_w.py::test_warning_noted"]["result"], "OK")
        reports = os.path.join(self.root, "reports.json")
        with open(reports, "w") as f:
            json.dump([res["report"] for res in r.values()], f)
        p = self.pytest("-p", "vorn.pytest.plugin", "--vorn", role="master",
                        env=dict(FAKE_J4_COLLECTED="2", FAKE_J4_REPORTS=reports))
        self.assertRegex(p.stdout, r"1 failed, 1 passed, 1 warning in")
        self.assertIn("just noted", p.stdout)

    def test_master_reports_every_test_once(self):
        """The engine's own results (a killed worker, a time-out) are failed tests; an attempt
        the engine runs again is one "rerun", never a second case; pytest's exit statuses."""
        r = self.vassal_run()["results"]
        fail, ok = r["test_a.py::test_fail"]["report"], r["test_a.py::test_ok"]["report"]
        cases = [
            ([ok, ["", "test_a.py::test_gone", "KILLED", "Worker disconnected 3 times while running this test", False],
              ["", "test_a.py::test_hang", "TIMEOUT", "Test timeout after 4s, reported by vassal", False],
              [fail, None, "FAILED", "", True], [fail, None, "FAILED", "", False]],
             "7", 1, r"3 failed, 1 passed, 2 deselected, 1 rerun in"),
            ([ok], "0", 0, r"1 passed in"),
            ([ok], "3", 3, r"1 passed in"),  # the engine's failure when pytest saw none
            ([], "0", 0, r"no tests ran in"),  # the selection left nothing to run
        ]
        for i, (raw, status, rc, summary) in enumerate(cases):
            with self.subTest(case=i):
                reports, junit = (os.path.join(self.root, f"{n}{i}") for n in ("reports", "junit"))
                with open(reports, "w") as f:
                    json.dump(raw, f)
                p = self.pytest("-p", "vorn.pytest.plugin", "--vorn", "-rA", f"--junitxml={junit}", role="master",
                                env=dict(FAKE_J4_COLLECTED="2", FAKE_J4_REPORTS=reports, FAKE_J4_STATUS=status,
                                         FAKE_J4_DESELECTED="2" if i == 0 else "0"))
                self.assertEqual(p.returncode, rc, p.stdout + p.stderr)
                self.assertRegex(p.stdout, summary)
                names = re.findall(r'<testcase [^>]*name="([^"]+)"', open(junit).read())
                self.assertEqual(len(names), len(set(names)), names)
                if i == 0:
                    self.assertIn("FAILED test_a.py::test_gone - vorn: worker killed: Worker disconnected 3", p.stdout)
                    self.assertIn("FAILED test_a.py::test_hang - vorn: timeout: Test timeout after 4s", p.stdout)
                    self.assertEqual(sorted(names), ["test_fail", "test_gone", "test_hang", "test_ok"])
                    # dots only (tests finish out of file order), the rerun among them
                    self.assertRegex(p.stdout, r"\n[.F]*R[.F]*\n")

    def test_usage_errors(self):
        """Each a one-line error with pytest's usage status, before any session is built."""
        import importlib.util

        # pytest-xdist's own options when it is installed, else the same options without it
        xdist = [] if importlib.util.find_spec("xdist") else ["-p", "fake_xdist"]
        cases = [(["test_missing.py"], "file or directory not found: test_missing.py"),
                 (["test_a.py::test_ok", "sub/nothing_here"], "file or directory not found: sub/nothing_here"),
                 (["--collect-only"], "--collect-only cannot be used with --vorn"),
                 (xdist + ["-n", "2"], "-n/--dist (pytest-xdist) cannot be used with --vorn"),
                 (xdist + ["--dist", "load"], "-n/--dist (pytest-xdist) cannot be used with --vorn")]
        self.write({"fake_xdist.py": """
            def pytest_addoption(parser):
                parser.addoption("-n", dest="numprocesses", default=None)
                parser.addoption("--dist", dest="dist", default="no")
            """})
        for args, line in cases:
            with self.subTest(args=args):
                p = self.pytest("-p", "vorn.pytest.plugin", "--vorn", *args)
                self.assertEqual(p.returncode, 4, p.stdout + p.stderr)
                self.assertIn(line, p.stderr)
                self.assertNotIn("Traceback", p.stdout + p.stderr)
                self.assertFalse(os.path.exists(self.out))

    def test_collect_filter_keeps_listed_files(self):
        # the load plan lists the files to collect and the directories above them
        listed = [self.root, os.path.join(self.root, "test_a.py")]
        out = self.vassal_run(env=dict(FAKE_J4_FILTER=json.dumps(listed),
                                       FAKE_J4_EXTRA=json.dumps(["sub/test_b.py::test_sub"])))
        self.assertNotIn("sub/test_b.py::test_sub", out["collect"]["tests"])
        self.assertIn("test_a.py::test_ok", out["collect"]["tests"])
        self.assertNotEqual(out["modules"]["sub/test_b.py"], "FinishedExec")
        # asked for a test it did not collect, the worker fails that test and goes on
        gone = out["results"]["sub/test_b.py::test_sub"]
        self.assertEqual(gone["result"], "ERROR")
        self.assertIn("was not collected in this process", gone["error"])
        self.assertIn("failed", bytes.fromhex(gone["report"]).decode())

    def test_collection_errors_go_to_the_engine(self):
        with open(os.path.join(self.root, "test_broken.py"), "w") as f:
            f.write("import no_such_module_p60\n")
        out = self.vassal_run()
        collect = out["collect"]
        self.assertEqual(len(collect["errors"]), 1)
        self.assertIn("no_such_module_p60", collect["errors"][0])
        self.assertEqual(collect["reports"][0]["nodeid"], "test_broken.py")
        self.assertIsNone(collect["stopped"])

    def test_a_module_skipped_at_import_goes_to_the_engine(self):
        with open(os.path.join(self.root, "test_optional.py"), "w") as f:
            f.write("import pytest\npytest.importorskip('no_such_module_p61')\n")
        collect = self.vassal_run()["collect"]
        self.assertIn("test_a.py::test_ok", collect["tests"])
        self.assertEqual([(r["nodeid"], r["outcome"]) for r in collect["reports"]], [("test_optional.py", "skipped")])


if __name__ == "__main__":
    unittest.main()
