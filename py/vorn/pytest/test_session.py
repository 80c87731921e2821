"""The plugin's side of one pytest process under `--vorn`: the session object of the process
(`TestSession.instance`), the hook objects the engine calls back (the master's, the worker's),
and the per-role pytest plugins that drive the engine session.

Roles. Every process builds the engine session in `TestSession.start` (before capture and
conftests). `finish_load` returns twice on the master node: the master goes on without
collecting (it waits for its vassal's collection, runs the job, re-emits each test's reports);
the forked vassal collects, hands the collected items over and runs, forking the workers,
which run one test at a time through `Worker`.

A test's report travels from the worker to the master as bytes: JSON of
{"nodeid", "reports": [pytest_report_to_serializable of each phase], "reasons": [...]}.
"""
import json
import os
import sys
import traceback

import pytest
from _pytest.reports import TestReport
from _pytest.runner import runtestprotocol

from vorn.sensor import loader

__all__ = ["TestSession", "Worker", "classify_reports", "encode_report", "decode_report"]

# pytest's fixture scopes as span flags (the low five bits of a fixture span's flag word).
FIXTURE_SCOPES = {"function": 16, "class": 17, "module": 18, "package": 19, "session": 20}
# A fixture span records into a shared coverage span named by type and name (coverage mode 1).
COVERAGE_SHARED = 1
MARK_PREFIX = "vorn_"
COLLECT_SPAN_NAME = "collect"


def j4_module():
    """The extension module (imported only under --vorn)."""
    from vorn.sensor.j4 import j4

    return j4


def span_result(name):
    return getattr(j4_module().SpanResult, name)


# ---- reports ----


def encode_report(config, nodeid, reports, reasons):
    data = {
        "nodeid": nodeid,
        "reports": [config.hook.pytest_report_to_serializable(config=config, report=r) for r in reports],
        "reasons": list(reasons),
    }
    # user_properties and the like may hold anything: such values travel as their repr
    return json.dumps(data, default=repr).encode()


def from_serializable(config, data):
    rep = config.hook.pytest_report_from_serializable(config=config, data=data)
    # JSON has no tuples: a skip's (path, line, reason) comes back as a list
    if rep is not None and isinstance(rep.longrepr, list):
        rep.longrepr = tuple(rep.longrepr)
    return rep


def decode_report(config, raw):
    """(nodeid, reports, reasons) of report bytes; bytes that do not decode give one failed
    report, so a lost result is never read as a pass."""
    try:
        data = json.loads(bytes(raw))
        nodeid = data["nodeid"]
        reports = [from_serializable(config, d) for d in data["reports"]]
        reasons = [str(r) for r in data.get("reasons", [])]
        if any(r is None for r in reports):
            raise ValueError("a report of an unknown kind")
        return nodeid, reports, reasons
    except Exception as e:  # noqa: BLE001 - whatever the bytes hold, the test shows as failed
        text = f"vorn: unreadable test report ({type(e).__name__}: {e}): {bytes(raw)[:200]!r}"
        rep = TestReport("<unknown>", ("<unknown>", None, "<unknown>"), {}, "failed", text, "call")
        return rep.nodeid, [rep], []


def classify_reports(reports, skipped_by_config=False):
    """The span result name of a test from its phase reports, and the error text to record
    (or None)."""
    by = {r.when: r for r in reports}
    setup, call, teardown = by.get("setup"), by.get("call"), by.get("teardown")
    error = next((r.longreprtext for r in reports if r.failed), None)
    if setup is not None and setup.skipped:
        if hasattr(setup, "wasxfail"):
            result = "XFAIL"
        else:
            result = "SKIPPED_BY_CONFIG" if skipped_by_config else "SKIPPED_IN_CODE"
    elif setup is not None and setup.failed:
        result = "ERROR"
    elif call is None:
        result = "ERROR" if error else "NOT_SET"
    elif call.skipped:
        result = "XFAIL" if hasattr(call, "wasxfail") else "SKIPPED_IN_CODE"
    elif call.failed:
        result = "FAILED"
    elif hasattr(call, "wasxfail"):
        result = "XPASS"
    else:
        result = "OK"
    if teardown is not None and teardown.failed and result not in ("FAILED", "ERROR"):
        result = "ERROR"
    return result, error


def marks_of(item):
    """The test's vorn marks by name without the prefix ("node_mutex", "main_worker")."""
    names = []
    for mark in item.iter_markers():
        if mark.name.startswith(MARK_PREFIX):
            name = mark.name[len(MARK_PREFIX):]
            if name not in names:
                names.append(name)
    return names


def fixture_map(item):
    info = getattr(item, "_fixtureinfo", None)
    return dict(info.name2fixturedefs) if info is not None else {}


# ---- assertion rewriting of test modules and conftests ----


class AssertRewriter:
    """pytest's assertion rewriting, applied by the session's loader to the tree it compiles
    (test modules and conftests: the modules pytest's own hook would rewrite)."""

    def __init__(self, config, state):
        self.config = config
        self.state = state
        self.hook = state.hook

    @classmethod
    def from_config(cls, config):
        try:
            from _pytest.assertion import assertstate_key

            state = config.stash.get(assertstate_key, None)
        except ImportError:
            state = getattr(config, "_assertstate", None)
        if state is None or getattr(state, "hook", None) is None:
            return None  # --assert=plain
        return cls(config, state)

    def wants(self, name, path):
        return bool(self.hook._should_rewrite(name, path, self.state))

    def rewrite(self, tree, source, path):
        from pathlib import Path

        from _pytest.assertion.rewrite import rewrite_asserts

        rewrite_asserts(tree, source, Path(path), self.config)


# ---- the process's session ----


class TestSession:
    """The vorn session of this pytest process."""

    __test__ = False
    instance = None

    def __init__(self, config):
        self.config = config
        j4 = j4_module()
        user_error = getattr(j4, "VornUserError", ())
        try:
            self.j4 = j4.TestSessionJ4(early_config=config, session_hooks=self)
        except user_error as e:
            # a mistake the user must fix: pytest's usage error, not a traceback
            raise pytest.UsageError(str(e)) from None
        self.master = None
        self.worker = None
        self.items = {}
        self.finder = None
        TestSession.instance = self

    @classmethod
    def start(cls, config):
        """Builds the engine session and takes this process to its role. Called before
        capture and conftests; on the master node it returns in the forked vassal too."""
        ts = cls(config)
        s = ts.j4
        s.install_hooks(s.import_hook)
        # first on the meta path: ahead of pytest's assertion hook
        ts.finder = loader.install(s, AssertRewriter.from_config(config))
        s.preload(config)
        s.load()
        s.finish_load()
        if s.is_master_node:
            config.pluginmanager.register(MasterPlugin(ts), "vorn-master")
        else:
            config.pluginmanager.register(VassalPlugin(ts), "vorn-vassal")
        return ts

    # engine callbacks (J4SessionHooks)
    def start_master(self):
        self.master = Master(self)
        return self.master

    def start_vassal(self):
        self.worker = Worker(self)
        return self.worker


class Master:
    """The master's callback: re-emits each finished test's reports through pytest's hooks."""

    def __init__(self, ts):
        self.ts = ts
        self.ran = []  # (nodeid, reasons) in finishing order

    def master_item_finished(self, raw):
        config = self.ts.config
        nodeid, reports, reasons = decode_report(config, raw)
        location = reports[0].location if reports else None
        config.hook.pytest_runtest_logstart(nodeid=nodeid, location=location)
        for rep in reports:
            config.hook.pytest_runtest_logreport(report=rep)
        config.hook.pytest_runtest_logfinish(nodeid=nodeid, location=location)
        self.ran.append((nodeid, reasons))


class MasterPlugin:
    """pytest hooks of the master process: no collection of its own, the engine runs the job."""

    def __init__(self, ts):
        self.ts = ts
        self.ended = False

    @pytest.hookimpl(tryfirst=True)
    def pytest_collection(self, session):
        count, reports = self.ts.j4.wait_for_vassal_collect()
        session.items = []
        session.testscollected = count
        config = session.config
        if reports:
            for data in json.loads(bytes(reports)):
                rep = from_serializable(config, data)
                if rep is not None:
                    config.hook.pytest_collectreport(report=rep)
        tr = config.pluginmanager.get_plugin("terminalreporter")
        if tr is not None and hasattr(tr, "_show_progress_info"):
            # the count is the engine's, not the number of tests this run will report
            tr._show_progress_info = False
        return True

    @pytest.hookimpl(tryfirst=True)
    def pytest_runtestloop(self, session):
        self.ts.j4.run()
        return True

    @pytest.hookimpl(tryfirst=True)
    def pytest_sessionfinish(self, session):
        if not self.ended:
            self.ended = True
            session.exitstatus = self.ts.j4.get_exit_status()

    def pytest_terminal_summary(self, terminalreporter):
        master = self.ts.master
        ran = master.ran if master is not None else []
        tr = terminalreporter
        tr.section("vorn: tests run and why")
        for nodeid, reasons in ran:
            tr.write_line(nodeid)
            for reason in reasons:
                for line in reason.splitlines():
                    tr.write_line("    " + line)
        tr.write_line(f"ran {len(ran)} test{'s' if len(ran) != 1 else ''}")


class VassalPlugin:
    """pytest hooks of a vassal: collection (filtered by the master's load plan) inside a
    "program.load" span, the collected items handed to the engine, then the engine's run."""

    def __init__(self, ts):
        self.ts = ts
        self.filter = None
        self.failed_collect = []
        self.deselected = []

    @pytest.hookimpl(trylast=True)
    def pytest_configure(self, config):
        # the master prints the run; a vassal and its workers stay silent
        tr = config.pluginmanager.get_plugin("terminalreporter")
        if tr is not None:
            config.pluginmanager.unregister(tr)

    def pytest_ignore_collect(self, collection_path, config):
        if self.filter is None:
            return None
        p = os.path.realpath(collection_path)
        if os.path.isdir(p):
            return None if p in self.filter else True
        return None if os.path.dirname(p) in self.filter else True

    def pytest_collectreport(self, report):
        if report.failed:
            self.failed_collect.append(report)

    def pytest_deselected(self, items):
        self.deselected.extend(item.nodeid for item in items)

    @pytest.hookimpl(hookwrapper=True, tryfirst=True)
    def pytest_collection(self, session):
        s = self.ts.j4
        flag, paths = s.get_collect_filter()
        self.filter = {os.path.realpath(p) for p in paths} if flag else None
        span = s.start_span(j4_module().SpanType.PROGRAM_LOAD, COLLECT_SPAN_NAME, coverage=COVERAGE_SHARED)
        try:
            yield
        finally:
            s.finish_span(span, None)
        self.finish_collect(session)

    def finish_collect(self, session):
        config = session.config
        if self.failed_collect and not config.option.continue_on_collection_errors:
            reports = [config.hook.pytest_report_to_serializable(config=config, report=r) for r in self.failed_collect]
            self.ts.j4.finish_collect(errors=[r.longreprtext for r in self.failed_collect],
                                      collect_reports=json.dumps(reports, default=repr).encode())
            return
        items = getattr(session, "items", [])
        self.ts.items = {item.nodeid: item for item in items}
        self.ts.j4.finish_collect(test_infos=[(item, fixture_map(item)) for item in items],
                                  deselected=list(self.deselected))

    @pytest.hookimpl(tryfirst=True)
    def pytest_runtestloop(self, session):
        s = self.ts.j4
        s.run()  # the engine ends the process
        status = s.get_exit_status()
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(status)


class Worker:
    """The worker's callbacks: runs one pytest item per call, opens fixture spans, and answers
    with the test's reports. `force_test_error` (set by the engine's guards) fails the test
    even when the test code caught the error."""

    def __init__(self, ts):
        self.ts = ts
        self.num = None
        self.force_test_error = None
        self.skipped_by_config = False
        self.fixtures = None

    # engine callbacks (J4WorkerHooks)
    def init_worker(self, num, respawned):
        self.num = num
        if self.fixtures is None:
            self.fixtures = FixtureSpans(self.ts)
            self.ts.config.pluginmanager.register(self.fixtures, "vorn-fixture-spans")

    def close_worker(self):
        self.teardown_all()

    def finish_worker_batch(self):
        self.teardown_all()

    def start_worker_task(self, item):
        it = self.ts.items.get(item.name)
        return item.name, marks_of(it) if it is not None else []

    def run_worker_task(self, item, next_nodeid, span):
        it = self.ts.items.get(item.name)
        if it is None:
            # a failed test rather than a dead worker, which the engine would only respawn
            text = f"vorn: test {item.name} was not collected in this process"
            span.result = span_result("ERROR")
            span.set_error(text)
            rep = TestReport(item.name, (item.name, None, item.name), {}, "failed", text, "setup")
            return encode_report(self.ts.config, item.name, [rep], getattr(item, "reasons", ()))
        # the last test of a batch keeps its wider fixtures: finish_worker_batch tears down
        nextitem = self.ts.items.get(next_nodeid) if next_nodeid is not None else it.parent
        self.force_test_error = None
        self.skipped_by_config = False
        self.set_baggage()
        self.add_fixture_spans(it, span)
        reports = runtestprotocol(it, nextitem=nextitem, log=False)
        result, error = classify_reports(reports, self.skipped_by_config)
        forced = self.force_test_error
        if forced is not None:
            self.force_test_error = None
            result = "ERROR"
            error = "".join(traceback.format_exception(type(forced), forced, forced.__traceback__))
            for rep in reports:
                if rep.when == "call" and not rep.failed:
                    rep.outcome = "failed"
                    rep.longrepr = error
        span.result = span_result(result)
        if error:
            span.set_error(error)
        return encode_report(self.ts.config, item.name, reports, getattr(item, "reasons", ()))

    # helpers
    def set_baggage(self):
        set_baggage(self.ts.j4)

    def add_fixture_spans(self, item, span):
        """The fixtures the test uses, as called spans: each records into a shared span of its
        own (a function-scoped one too), not into the test's."""
        if span.coverage_span is None:
            return
        called = []
        for name, defs in fixture_map(item).items():
            if not defs:
                continue
            scope = FIXTURE_SCOPES.get(defs[-1].scope, 16)
            called.append((name, scope | (COVERAGE_SHARED << 5)))
        if called:
            span.add_called_spans(j4_module().SpanType.FIXTURE, called)

    def teardown_all(self):
        session = next(iter(self.ts.items.values())).session if self.ts.items else None
        if session is None:
            return
        try:
            session._setupstate.teardown_exact(None)
        except BaseException:  # noqa: BLE001 - no test to report it on; keep the worker going
            traceback.print_exc(file=sys.stderr)


def set_baggage(j4):
    """The current run context in the environment (BAGGAGE), for the processes started now."""
    env, fds = j4.get_subproc_init(True)
    if "BAGGAGE" not in env:
        os.environ.pop("BAGGAGE", None)
    os.environ.update(env)
    for fd in fds:
        os.set_inheritable(fd, True)


class FixtureSpans:
    """A worker's "fixture" spans around each fixture set-up, and the skip-by-mark flag."""

    def __init__(self, ts):
        self.ts = ts

    @pytest.hookimpl(hookwrapper=True)
    def pytest_fixture_setup(self, fixturedef, request):
        j4 = self.ts.j4
        scope = FIXTURE_SCOPES.get(fixturedef.scope, 16)
        span = j4.start_span(j4_module().SpanType.FIXTURE, fixturedef.argname, fixture_scope=scope,
                             coverage=COVERAGE_SHARED)
        # a process the fixture starts (a server kept for the session) belongs to the fixture's
        # span, which every test using the fixture calls, not to the test being set up
        set_baggage(j4)
        outcome = yield
        span.result = span_result("ERROR" if outcome.excinfo is not None else "OK")
        j4.finish_span(span, None)
        set_baggage(j4)

    @pytest.hookimpl(hookwrapper=True)
    def pytest_runtest_makereport(self, item, call):
        # a skip raised from the skip/skipif marks carries the item's location
        if call.when == "setup" and call.excinfo is not None:
            if getattr(call.excinfo.value, "_use_item_location", False):
                worker = self.ts.worker
                if worker is not None:
                    worker.skipped_by_config = True
        yield
