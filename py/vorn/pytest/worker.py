"""A worker's role: runs one pytest item per engine call, opens fixture spans, and answers with
the test's reports.

Each item runs through pytest's whole `pytest_runtest_protocol` hook, so that the wrappers of
other plugins (warnings filters, faulthandler, ...) apply as under plain pytest; its reports are
taken from `pytest_runtest_logreport`. Set-up state is kept between tests as pytest keeps it,
with two differences the engine's batches need: the last test of a batch tears down to the
session (the next batch may start anywhere), and before each test whatever is set up off its
chain is torn down (its announced successor may have been stolen by another worker)."""
import os
import sys
import traceback

import pytest
from _pytest._code.code import ExceptionInfo
from _pytest.reports import TestReport

from vorn import caches
from vorn.pytest.shared import (COVERAGE_SHARED, FIXTURE_SCOPES, classify_reports, encode_report, fixture_map,
                                j4_module, marks_of, set_baggage, span_result)

__all__ = ["Worker", "FixtureSpans"]

_SKIP_MARKS = ("skip", "skipif")


def skip_marks_in_source(item):
    """Whether every skip or skipif mark of the test is written on its function, class or module
    (a decorator or `pytestmark`). A hook may add one at collection by what the command line
    says (`--runslow`), and jobs with other command lines share baselines."""
    try:
        from _pytest.mark.structures import get_unpacked_marks
    except ImportError:
        return False
    written = []
    for obj in (getattr(item, "obj", None), getattr(item, "cls", None), getattr(item, "module", None)):
        if obj is not None:
            written.extend(m for m in get_unpacked_marks(obj) if m.name in _SKIP_MARKS)
    marks = [m for m in item.iter_markers() if m.name in _SKIP_MARKS]
    return bool(marks) and all(m in written for m in marks)


def unittest_skip_decorated(item):
    """Whether the test is a unittest test whose class or method a skip decorator written in
    the source marked (`unittest.skipUnless(...)` sets `__unittest_skip__` only when it skips)."""
    cls = getattr(item, "cls", None)
    if cls is None or not any(c.__module__ == "unittest.case" and c.__name__ == "TestCase" for c in cls.__mro__):
        return False
    method = getattr(cls, getattr(item, "originalname", None) or item.name, None)
    return bool(getattr(cls, "__unittest_skip__", False) or getattr(method, "__unittest_skip__", False))


def own_capture_files(config):
    """pytest's capture of a worker in files of its own. The vassal started it before forking
    its workers, which so shared its files and their offset: one worker's read and truncation
    took or dropped what another's test printed."""
    capman = config.pluginmanager.get_plugin("capturemanager")
    capturing = getattr(capman, "_global_capturing", None)
    if capturing is None or not hasattr(capman, "start_global_capturing"):
        return
    # stopping puts back the descriptors saved in the vassal; the worker's own stay (while
    # suspended, the descriptors are the worker's, not the capture's)
    active = getattr(capturing, "_state", None) == "started"
    kept = {}
    for fd in () if active else (0, 1, 2):
        try:
            kept[fd] = os.dup(fd)
        except OSError:
            pass
    try:
        capturing.stop_capturing()
        stopped = True
    except Exception:  # noqa: BLE001 - a capture of another shape: keep it as it is
        stopped = False
    finally:
        for fd, saved in kept.items():
            os.dup2(saved, fd)
            os.close(saved)
    if not stopped:
        return
    capman._global_capturing = None
    capman.start_global_capturing()
    if not active:
        capman.suspend_global_capture()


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
        own_capture_files(self.ts.config)
        if self.fixtures is None:
            self.fixtures = FixtureSpans(self.ts)
            self.ts.config.pluginmanager.register(self.fixtures, "vorn-fixture-spans")

    def close_worker(self):
        self.teardown_to(None)

    def finish_worker_batch(self):
        # session-scoped fixtures live on, as in one plain pytest process
        self.teardown_to(self.session_node())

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
        # the last test of a batch tears down to the session: its module's teardown errors land
        # on it, as on the last test of a module under plain pytest
        nextitem = self.ts.items.get(next_nodeid) if next_nodeid is not None else None
        if nextitem is None:
            nextitem = it.session
        self.teardown_to(it)
        # pytest never clears them: a test run again in this process would carry every
        # earlier run's output too
        it._report_sections = []
        self.force_test_error = None
        self.skipped_by_config = False
        self.set_baggage()
        self.add_fixture_spans(it, span)
        caches.clear()  # a cached answer would hide what the function reads from this test
        reports, warnings, interrupted = self.fixtures.run(it, nextitem)
        result, error = classify_reports(reports, self.skipped_by_config)
        if interrupted is not None:
            # the master ends the run, as plain pytest's session ends at a KeyboardInterrupt
            result, error = "ERROR", "KeyboardInterrupt"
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
        return encode_report(self.ts.config, item.name, reports, getattr(item, "reasons", ()), warnings, interrupted)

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

    def session_node(self):
        return next(iter(self.ts.items.values())).session if self.ts.items else None

    def teardown_to(self, nextitem):
        """Tears down what is set up off nextitem's chain (everything when None)."""
        session = self.session_node()
        if session is None:
            return
        state = session._setupstate
        needed = nextitem.listchain() if nextitem is not None else []
        if all(node in needed for node in state.stack):
            return
        try:
            state.teardown_exact(nextitem)
        except BaseException:  # noqa: BLE001 - no test to report it on; keep the worker going
            traceback.print_exc(file=sys.stderr)


class FixtureSpans:
    """A worker's "fixture" spans around each fixture set-up, the skip-by-mark flag, and the
    reports of the test running now."""

    def __init__(self, ts):
        self.ts = ts
        self.reports = None
        self.warnings = []

    def run(self, item, nextitem):
        """The item's reports from pytest's whole run protocol, its warnings, and the
        KeyboardInterrupt it raised as a report for the master (or None)."""
        self.reports = []
        self.warnings = []
        interrupted = None
        try:
            try:
                item.ihook.pytest_runtest_protocol(item=item, nextitem=nextitem)
            except KeyboardInterrupt:
                # plain pytest's session ends here, after the reports logged so far, with the
                # interruption's banner: the master does both
                try:
                    longrepr = ExceptionInfo.from_current().getrepr(funcargs=True)
                except Exception:  # noqa: BLE001 - the traceback's text will do
                    longrepr = traceback.format_exc()
                interrupted = TestReport(item.nodeid, item.location, {}, "failed", longrepr, "call")
            return self.reports, self.warnings, interrupted
        finally:
            self.reports = None

    @pytest.hookimpl(trylast=True)
    def pytest_runtest_logreport(self, report):
        if self.reports is not None:
            self.reports.append(report)

    def pytest_warning_recorded(self, warning_message, when, nodeid, location):
        # for the master's warnings summary
        if self.reports is not None:
            self.warnings.append({"message": str(warning_message.message),
                                  "category": warning_message.category.__name__,
                                  "filename": str(warning_message.filename), "lineno": warning_message.lineno,
                                  "nodeid": nodeid, "when": when})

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
        # a skip raised from the skip/skipif marks carries the item's location; only marks
        # written in the source count (the engine reuses such a skip while that code is unchanged)
        worker = self.ts.worker
        if call.when == "setup" and call.excinfo is not None and worker is not None:
            if getattr(call.excinfo.value, "_use_item_location", False) and skip_marks_in_source(item):
                worker.skipped_by_config = True
        outcome = yield
        rep = outcome.get_result() if outcome.excinfo is None else None
        # unittest's skip reaches the report through pytest's own hook, after this one's start
        if rep is not None and rep.skipped and not hasattr(rep, "wasxfail") and worker is not None:
            if call.when in ("setup", "call") and unittest_skip_decorated(item):
                worker.skipped_by_config = True
