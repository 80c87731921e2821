"""The master's role: no collection of its own; it waits for its vassal's collection, runs the
job and re-emits each finished test's reports through pytest's hooks."""
import json

import pytest
from _pytest.reports import TestReport

from vorn.pytest.shared import decode_report, from_serializable

__all__ = ["Master", "MasterPlugin"]


class Master:
    """The master's callback: re-emits each finished test's reports through pytest's hooks."""

    def __init__(self, ts):
        self.ts = ts
        self.ran = []  # (nodeid, reasons) in finishing order
        self.session = None
        self.stopped = False  # -x / --maxfail reached: later results are not shown

    def master_item_finished(self, raw, name=None, result=None, error=None, rerun=False):
        config = self.ts.config
        if raw:
            nodeid, reports, reasons = decode_report(config, raw)
        else:
            # the worker sent nothing (it died, the test hung): the engine's result stands in
            nodeid, reports, reasons = name or "<unknown>", [made_up_report(name, result, error)], []
        if self.stopped:
            return
        if rerun:
            reports = rerun_reports(reports)
            if not reports:
                return
        location = reports[0].location if reports else None
        config.hook.pytest_runtest_logstart(nodeid=nodeid, location=location)
        for rep in reports:
            config.hook.pytest_runtest_logreport(report=rep)
        config.hook.pytest_runtest_logfinish(nodeid=nodeid, location=location)
        if not rerun:
            self.ran.append((nodeid, reasons))
        session = self.session
        if session is not None and (session.shouldfail or session.shouldstop):
            self.stopped = True


# why the engine finished a test without a report of the worker's
WHY = {
    "KILLED": "worker killed",
    "TIMEOUT": "timeout",
    "INTERNAL_ERROR": "worker crashed",
}


def made_up_report(nodeid, result, error):
    nodeid = nodeid or "<unknown>"
    why = WHY.get(result, f"not finished ({result})")
    text = f"vorn: {why}: {error}" if error else f"vorn: {why}"
    path = nodeid.split("::", 1)[0]
    return TestReport(nodeid, (path, None, nodeid), {}, "failed", text, "call")


def rerun_reports(reports):
    """The reports of an attempt the engine runs again, as pytest-rerunfailures shows them:
    one report of outcome "rerun" (the progress line's "R", "N rerun" in the summary), which
    JUnit and --lf leave alone."""
    failed = [r for r in reports if r.failed]
    if not failed:
        return []
    rep = failed[0]
    rep.outcome = "rerun"
    rep.when = "call"
    return [rep]


class MasterPlugin:
    """pytest hooks of the master process: no collection of its own, the engine runs the job."""

    def __init__(self, ts):
        self.ts = ts
        self.ended = False

    @pytest.hookimpl(tryfirst=True)
    def pytest_collection(self, session):
        if self.ts.master is not None:
            self.ts.master.session = session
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
        # the tests this run reported (0: pytest's "no tests ran", exit status 5)
        master = self.ts.master
        session.testscollected = len(master.ran) if master is not None else 0
        if session.testsfailed and not session.config.option.continue_on_collection_errors:
            # as plain pytest: a collection error interrupts the run (exit status 2)
            n = session.testsfailed
            raise session.Interrupted(f"{n} error{'s' if n != 1 else ''} during collection")
        return True

    @pytest.hookimpl(tryfirst=True)
    def pytest_sessionfinish(self, session, exitstatus):
        if not self.ended:
            self.ended = True
            engine = self.ts.j4.get_exit_status()
            # pytest's own status (failed tests, nothing collected, interrupted, usage) stands;
            # the engine's only when pytest saw nothing wrong
            if exitstatus == 0 and engine != 0:
                session.exitstatus = engine

    @pytest.hookimpl(tryfirst=True)
    def pytest_report_teststatus(self, report, config):
        if report.outcome == "rerun":
            return "rerun", "R", ("RERUN", {"yellow": True})
        return None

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
