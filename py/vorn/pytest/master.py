"""The master's role: no collection of its own; it waits for its vassal's collection, runs the
job and re-emits each finished test's reports through pytest's hooks."""
import json

import pytest

from vorn.pytest.shared import decode_report, from_serializable

__all__ = ["Master", "MasterPlugin"]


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
