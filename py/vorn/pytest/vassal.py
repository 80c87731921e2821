"""A vassal's role: collection filtered by the master's load plan, the collected items handed to
the engine, then the engine's run, which forks the workers and ends the process."""
import json
import os
import sys

import pytest

from vorn.pytest.shared import COLLECT_SPAN_NAME, COVERAGE_SHARED, fixture_map, j4_module

__all__ = ["VassalPlugin"]


class VassalPlugin:
    """pytest hooks of a vassal: collection (filtered by the master's load plan) inside a
    "program.load" span, the collected items handed to the engine, then the engine's run."""

    def __init__(self, ts):
        self.ts = ts
        self.filter = None
        self.failed_collect = []
        # every collect report that is not a plain pass (errors, modules skipped at import), in
        # order: the master shows them as plain pytest would
        self.collect_reports = []
        self.stopped = None
        self.deselected = []
        # warnings recorded while collecting (a module that warns at import): the master's
        # warnings summary shows them as plain pytest's does
        self.collect_warnings = []

    @pytest.hookimpl(trylast=True)
    def pytest_configure(self, config):
        # the master prints the run; a vassal and its workers stay silent
        tr = config.pluginmanager.get_plugin("terminalreporter")
        if tr is not None:
            config.pluginmanager.unregister(tr)

    # Kept in every listed directory: its configuration and its package, whatever is selected.
    KEPT_IN_DIRS = ("conftest.py", "__init__.py")

    def pytest_ignore_collect(self, collection_path, config):
        """The load plan lists the files to collect and the directories above them: a directory
        is walked when listed, a file collected when listed (or a conftest/__init__ of a listed
        directory)."""
        if self.filter is None:
            return None
        p = os.path.realpath(collection_path)
        if p in self.filter:
            return None
        if not os.path.isdir(p) and os.path.basename(p) in self.KEPT_IN_DIRS and os.path.dirname(p) in self.filter:
            return None
        return True

    def pytest_collectreport(self, report):
        if report.failed:
            self.failed_collect.append(report)
        if not report.passed:
            self.collect_reports.append(report)

    def pytest_warning_recorded(self, warning_message, when, nodeid, location):
        if when != "collect":
            return
        self.collect_warnings.append({"category": warning_message.category.__name__,
                                      "message": str(warning_message.message),
                                      "filename": warning_message.filename, "lineno": warning_message.lineno,
                                      "when": when, "nodeid": nodeid})

    def pytest_deselected(self, items):
        self.deselected.extend(item.nodeid for item in items)

    @pytest.hookimpl(hookwrapper=True, tryfirst=True)
    def pytest_collection(self, session):
        s = self.ts.j4
        flag, paths = s.get_collect_filter()
        self.filter = {os.path.realpath(p) for p in paths} if flag else None
        span = s.start_span(j4_module().SpanType.PROGRAM_LOAD, COLLECT_SPAN_NAME, coverage=COVERAGE_SHARED)
        try:
            outcome = yield
        finally:
            s.finish_span(span, None)
        exc = outcome.excinfo
        if exc is not None and issubclass(exc[0], session.Failed):
            # -x/--maxfail reached by collection errors: plain pytest stops before any test
            self.stopped = str(exc[1])
        self.finish_collect(session)

    def collect_payload(self, config):
        """The collect reports for the master, and whether collection stopped (-x)."""
        reports = [config.hook.pytest_report_to_serializable(config=config, report=r) for r in self.collect_reports]
        return json.dumps({"reports": reports, "stopped": self.stopped, "warnings": self.collect_warnings},
                          default=repr).encode()

    def finish_collect(self, session):
        config = session.config
        if self.failed_collect and (self.stopped is not None or not config.option.continue_on_collection_errors):
            self.ts.j4.finish_collect(errors=[r.longreprtext for r in self.failed_collect],
                                      collect_reports=self.collect_payload(config))
            return
        items = getattr(session, "items", [])
        self.ts.items = {item.nodeid: item for item in items}
        extra = {"collect_reports": self.collect_payload(config)} if self.collect_reports or self.collect_warnings else {}
        self.ts.j4.finish_collect(test_infos=[(item, fixture_map(item)) for item in items],
                                  deselected=list(self.deselected), **extra)

    @pytest.hookimpl(tryfirst=True)
    def pytest_runtestloop(self, session):
        s = self.ts.j4
        s.run()  # the engine ends the process
        status = s.get_exit_status()
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(status)
