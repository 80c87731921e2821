"""The master's role: no collection of its own; it waits for its vassal's collection, runs the
job and re-emits each finished test's reports through pytest's hooks."""
import atexit
import builtins
import json
import os
import re
import signal
import sys
import warnings

import pytest
from _pytest._code.code import ReprFileLocation
from _pytest.reports import TestReport

from vorn.pytest import shared
from vorn.pytest.shared import decode_report, engine_start, from_serializable, interruption_of, warnings_of

__all__ = ["Master", "MasterPlugin", "ProcessEnd"]


class Master:
    """The master's callback: re-emits each finished test's reports through pytest's hooks."""

    def __init__(self, ts):
        self.ts = ts
        self.ran = []  # (nodeid, reasons) in finishing order
        self.session = None
        self.stopped = False  # -x / --maxfail reached: later results are not shown
        self.interrupted = None  # the KeyboardInterrupt a test raised, as pytest shows it
        self.ctrl_c = False  # a Ctrl-C that arrived while a finished test was being shown
        self.terminated = False  # SIGTERM ended the run: the console says so once, then nothing

    def master_item_finished(self, raw, name=None, result=None, error=None, rerun=False):
        """Re-emits one finished test; True ends the run (-x/--maxfail reached, a test's
        KeyboardInterrupt, Ctrl-C): the engine drops the tests still queued or running, as
        plain pytest never starts them."""
        try:
            return self._item_finished(raw, name, result, error, rerun)
        except KeyboardInterrupt:
            # Ctrl-C while a test was being shown: the engine would take the exception for its
            # own signal and pytest would never see it (the run ended as "N passed", status 1);
            # it ends the run and is raised again once the run is over
            self.ctrl_c = True
            self.stopped = True
            return True

    def check_terminated(self):
        """After SIGTERM the run ends as plain pytest's, which the signal kills: nothing more on
        the console than one line saying so; the JUnit file still gets every test."""
        if self.terminated:
            return True
        received = getattr(self.ts.j4, "received_signal", None)
        if received is None or received() != signal.SIGTERM:
            return False
        self.terminated = True
        config = self.ts.config
        tr = config.pluginmanager.get_plugin("terminalreporter")
        if tr is not None:
            tr.write_line("vorn: the run was terminated (SIGTERM)")
            config.pluginmanager.unregister(tr)
        return True

    def _item_finished(self, raw, name, result, error, rerun):
        config = self.ts.config
        self.check_terminated()
        interrupted = None
        if raw:
            nodeid, reports, reasons = decode_report(config, raw)
            interrupted = interruption_of(config, raw)
        else:
            # the worker sent nothing (it died, the test hung): the engine's result stands in
            nodeid, reports, reasons = name or "<unknown>", [made_up_report(name, result, error)], []
        if self.stopped:
            return True
        if interrupted is not None:
            # what plain pytest logged before the interruption; the banner comes at the end
            location = reports[0].location if reports else None
            config.hook.pytest_runtest_logstart(nodeid=nodeid, location=location)
            for rep in reports:
                config.hook.pytest_runtest_logreport(report=rep)
            self.ran.append((nodeid, reasons))
            self.interrupted = interrupted
            self.stopped = True
            return True
        session = self.session
        maxfail = getattr(config.option, "maxfail", 0) or 0
        if rerun and maxfail and session is not None and session.testsfailed + 1 >= maxfail:
            # plain pytest stops at this failure (-x, --maxfail): the engine's later attempt won't run
            rerun = False
        if rerun:
            reports = rerun_reports(reports)
            if not reports:
                return False
        location = reports[0].location if reports else None
        config.hook.pytest_runtest_logstart(nodeid=nodeid, location=location)
        logreport = rerun_logreport(config) if rerun else config.hook.pytest_runtest_logreport
        for rep in reports:
            logreport(report=rep)
        if rerun:
            # an attempt, not the test's end: pytest's progress counts the test once, at its result
            tr = config.pluginmanager.get_plugin("terminalreporter")
            reported = getattr(tr, "_progress_nodeids_reported", None)
            if isinstance(reported, set):
                reported.discard(nodeid)
            return False
        for w in warnings_of(raw):
            record_warning(config, w)
        config.hook.pytest_runtest_logfinish(nodeid=nodeid, location=location)
        self.ran.append((nodeid, reasons))
        if session is not None and (session.shouldfail or session.shouldstop):
            self.stopped = True
        return self.stopped


# why the engine finished a test without a report of the worker's
WHY = {
    "KILLED": "worker killed",
    "TIMEOUT": "timeout",
    "INTERNAL_ERROR": "worker crashed",
}


class EngineFailure:
    """The failure text of a test the engine finished without a worker's report: shown whole
    in the failures section, its first line in the short summary and in JUnit."""

    def __init__(self, path, text):
        self.text = text
        self.reprcrash = ReprFileLocation(path, 0, text.splitlines()[0] if text else "")

    def toterminal(self, tw):
        for line in self.text.splitlines():
            tw.line(line)

    def __str__(self):
        return self.text


def made_up_report(nodeid, result, error):
    nodeid = nodeid or "<unknown>"
    why = WHY.get(result, f"not finished ({result})")
    text = f"vorn: {why}: {error}" if error else f"vorn: {why}"
    path = nodeid.split("::", 1)[0]
    return TestReport(nodeid, (path, None, nodeid), {}, "failed", EngineFailure(path, text), "call")


def record_warning(config, w):
    """A warning a worker recorded, handed to pytest's warnings summary."""
    name = str(w.get("category", "Warning"))
    category = getattr(builtins, name, None)
    if not (isinstance(category, type) and issubclass(category, Warning)):
        category = type(name, (Warning,), {})  # the summary shows only its name
    message = warnings.WarningMessage(category(str(w.get("message", ""))), category, str(w.get("filename", "")),
                                      w.get("lineno") if isinstance(w.get("lineno"), int) else 0)
    config.hook.pytest_warning_recorded.call_historic(
        kwargs=dict(warning_message=message, when=str(w.get("when", "runtest")), nodeid=str(w.get("nodeid", "")),
                    location=None))


def rerun_logreport(config):
    """pytest_runtest_logreport without junitxml, which would open a test case for a rerun
    that a stop (-x) may leave without its final report."""
    junit = [p for p in config.pluginmanager.get_plugins() if type(p).__name__ == "LogXML"]
    if not junit:
        return config.hook.pytest_runtest_logreport
    return config.pluginmanager.subset_hook_caller("pytest_runtest_logreport", remove_plugins=junit)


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
        self.collect_errors = 0
        self.collect_stopped = None
        self.run_tests = 0
        self.job_url = None
        self.shown = None  # what the collection showed, for the next run's verdict (vorn.pytest.fast)

    @pytest.hookimpl(trylast=True)
    def pytest_sessionstart(self, session):
        tr = session.config.pluginmanager.get_plugin("terminalreporter")
        if tr is None:
            return
        # the summary's "in X s" covers the engine's start too, as the wall clock does
        start = engine_start[0]
        if start is not None and isinstance(getattr(tr, "_sessionstarttime", None), float):
            tr._sessionstarttime = min(tr._sessionstarttime, start)
        if tr.verbosity == 0:
            # tests finish in the order the workers end them, not file by file: one progress
            # line per file change would print a line for every few tests (as pytest-xdist, dots only)
            tr.showfspath = False

    @pytest.hookimpl(tryfirst=True)
    def pytest_collection(self, session):
        if self.ts.master is not None:
            self.ts.master.session = session
        got = self.ts.j4.wait_for_vassal_collect()
        reports = got[1]
        deselected = got[2] if len(got) > 2 else 0
        self.run_tests = got[3] if len(got) > 3 else 0
        collected = got[4] if len(got) > 4 else 0
        scheduled = got[5] if len(got) > 5 else 0
        self.job_url = got[6] if len(got) > 6 else None
        session.items = []
        config = session.config
        quiet = not reports
        if reports:
            payload = json.loads(bytes(reports))
            quiet = not payload.get("reports") and not payload.get("warnings") and not payload.get("stopped")
            self.collect_stopped = payload.get("stopped")
            for data in payload.get("reports", []):
                rep = from_serializable(config, data)
                if rep is not None:
                    config.hook.pytest_collectreport(report=rep)
            for w in payload.get("warnings", []):
                if isinstance(w, dict):
                    record_warning(config, w)
        self.collect_errors = session.testsfailed
        tr = config.pluginmanager.get_plugin("terminalreporter")
        # the tests the engine's selection leaves out count as pytest counts deselected ones, so
        # "collected N items" and the summary say what plain pytest would of the same tests
        # (not beside pytest's own selection: --lf, -k, -m and --deselect leave out tests the
        # engine's count of the scope holds as well, which pytest counts its own way)
        option = config.option
        own = (deselected or getattr(option, "lf", False) or getattr(option, "keyword", "")
               or getattr(option, "markexpr", "") or getattr(option, "deselect", None))
        left_out = 0 if own or len(got) <= 5 else max(0, self.run_tests - scheduled)
        if (deselected or left_out) and tr is not None and hasattr(tr, "_add_stats"):
            # the vassal deselected them (-k, -m, --deselect, --lf): only their number is known here
            tr._add_stats("deselected", [None] * (deselected + left_out))
        if scheduled:
            # pytest's progress counts against the tests this run will report
            session.testscollected = scheduled
        elif tr is not None and hasattr(tr, "_show_progress_info"):
            tr._show_progress_info = False
        numcollected = -1
        if len(got) > 4 and tr is not None and hasattr(tr, "_numcollected") and hasattr(tr, "report_collect"):
            # pytest's "collecting ... collected N items" lines, of the vassal's collection
            if hasattr(tr, "pytest_collection"):
                tr.pytest_collection()
            numcollected = tr._numcollected = (collected if own else max(collected, self.run_tests)) + deselected
            tr.report_collect(True)
        if quiet and not scheduled and not self.collect_errors:
            self.shown = dict(deselected=deselected + left_out, numcollected=numcollected,
                              scheduled=scheduled, run_tests=self.run_tests, job_url=self.job_url)
        return True

    @pytest.hookimpl(tryfirst=True)
    def pytest_runtestloop(self, session):
        self.ts.j4.run()
        if self.ts.master is not None:
            self.ts.master.check_terminated()
        # the tests this run reported; when the engine's selection left nothing to run, the
        # tests the run holds count, so a run that skips every unchanged test passes as plain
        # pytest's run of them would (not pytest's "no tests ran", exit status 5); a run that
        # holds no test at all is pytest's status 5
        master = self.ts.master
        ran = len(master.ran) if master is not None else 0
        session.testscollected = ran or self.run_tests
        if master is not None and (master.interrupted is not None or master.ctrl_c):
            # a test raised KeyboardInterrupt (the banner names the test's line), or Ctrl-C came
            # while a test was shown: pytest's interrupted run
            raise KeyboardInterrupt
        if self.collect_stopped is not None:
            # as plain pytest: -x/--maxfail reached during collection fails the run (status 1)
            raise session.Failed(self.collect_stopped)
        if self.collect_errors and not session.config.option.continue_on_collection_errors:
            # as plain pytest: a collection error interrupts the run (exit status 2)
            n = self.collect_errors
            raise session.Interrupted(f"{n} error{'s' if n != 1 else ''} during collection")
        return True

    @pytest.hookimpl(tryfirst=True)
    def pytest_sessionfinish(self, session, exitstatus):
        if not self.ended:
            self.ended = True
            engine = self.ts.j4.get_exit_status()
            self.ts.reclaim_console()
            # pytest's own status (failed tests, nothing collected, interrupted, usage) stands;
            # the engine's only when pytest saw nothing wrong, or when SIGTERM ended the run
            # (128 + 15: what plain pytest's process, killed by it, gives the shell)
            if (exitstatus == 0 and engine != 0) or engine == 128 + signal.SIGTERM:
                session.exitstatus = engine
            self.leave_verdict(session)

    def leave_verdict(self, session):
        """A job that selected nothing and ended well leaves its verdict for the next run with
        the same inputs; any other job clears the last one."""
        from vorn.pytest import fast

        master = self.ts.master
        started = shared.fast_fingerprint[0]
        config = session.config
        good = (started is not None and self.shown is not None and master is not None and not master.ran
                and master.interrupted is None and not master.ctrl_c and not master.stopped
                and int(session.exitstatus) == 0 and not session.testsfailed and not session.shouldfail
                and not session.shouldstop)
        try:
            if not good:
                fast.forget_verdict(config)
                return
            static, tree, env = started
            if fast.worktree(config, recorded=True) != tree:
                fast.forget_verdict(config)  # the work tree changed while the job ran
                return
            # the services as this job leaves them: its baseline saved
            fast.save_verdict(config, fast.whole(static, tree, env), fast.State(exitstatus=0, **self.shown))
        except (fast.Unsure, OSError, ValueError):
            # no verdict is only a slower next run
            fast.forget_verdict(config)

    @pytest.hookimpl(trylast=True)
    def pytest_keyboard_interrupt(self, excinfo):
        master = self.ts.master
        tr = self.ts.config.pluginmanager.get_plugin("terminalreporter")
        if master is not None and hasattr(master.interrupted, "reprcrash") and hasattr(tr, "_keyboardinterrupt_memo"):
            # the test's KeyboardInterrupt, raised in a worker, rather than the master's re-raise
            tr._keyboardinterrupt_memo = master.interrupted

    @pytest.hookimpl(tryfirst=True)
    def pytest_report_teststatus(self, report, config):
        if report.outcome == "rerun":
            return "rerun", "R", ("RERUN", {"yellow": True})
        return None

    def pytest_terminal_summary(self, terminalreporter):
        master = self.ts.master
        ran = master.ran if master is not None else []
        tr = terminalreporter
        # one section after pytest's own: under -q only its count; by default the tests grouped
        # by what made them run; with -v every test with the engine's whole chain of reasons
        tr.section("vorn: tests run and why")
        if tr.verbosity >= 1:
            for nodeid, reasons in ran:
                tr.write_line(nodeid)
                for reason in reasons:
                    for line in reason.splitlines():
                        tr.write_line("    " + line)
        elif tr.verbosity == 0:
            selecting = getattr(self.ts.config.option, "vorn_skip_redundant", None)
            unexplained = "no reason recorded" if selecting else "every test runs: --vorn-skip-redundant not given"
            groups = causes_of_tests(ran, str(self.ts.config.rootpath), unexplained)
            for cause, n in groups[:MAX_CAUSES]:
                tr.write_line(f"{n} test{'s' if n != 1 else ''}: {cause}")
            if len(groups) > MAX_CAUSES:
                tr.write_line(f"… and {len(groups) - MAX_CAUSES} more causes")
        more = " (-v lists each test with its reasons)" if tr.verbosity == 0 and ran else ""
        tr.write_line(f"ran {len(ran)} test{'s' if len(ran) != 1 else ''}{more}")
        if self.job_url:
            tr.write_line(f"job: {self.job_url}")


# causes shown at the default verbosity; -v lists every test
MAX_CAUSES = 12
# a code unit of the engine's chain of reasons (its oldest line is what changed)
UNIT_LINE = re.compile(r'^\s*(?:calling |assigned by |constructing |using )?(?P<modified>modified )?'
                       r'(?P<kind>function|class|registry-member|registry|global) code unit: '
                       r'File "(?P<path>[^"]+)", line (?P<line>\d+), col \d+ until line \d+, col \d+\s*$')
DELETED_UNIT = re.compile(r"^\s*(?:calling |assigned by )?deleted code unit: (?P<module>[^\[]+)\[")
DELETED_MODULE = re.compile(r"^\s*deleted module (?P<module>\S+): (?P<path>.+)$")
BINARY_MODULE = re.compile(r"^\s*modified binary module (?P<module>.+)$")
STARTED_PROCESS = re.compile(r"^\s*started a Python process the engine did not follow: (?P<span>.+)$")


def causes_of_tests(ran, rootdir, unexplained):
    """[(cause, number of tests)], most tests first: each test counted once under each distinct
    cause of its reasons."""
    names = QualifiedNames()
    counts = {}
    for _, reasons in ran:
        causes = {cause_of(reason, rootdir, names) for reason in reasons} or {unexplained}
        for cause in causes:
            counts[cause] = counts.get(cause, 0) + 1
    return sorted(counts.items(), key=lambda item: (-item[1], item[0]))


def cause_of(reason, rootdir, names):
    """What made a test run, in a reader's words: the changed function by its qualified name and
    `path:line` relative to the project, rather than the chain of spans that reached it."""
    lines = [line for line in reason.splitlines() if line.strip()]
    for line in reversed(lines):
        m = UNIT_LINE.match(line)
        if m:
            path, lineno = m.group("path"), int(m.group("line"))
            shown = os.path.relpath(path, rootdir) if path.startswith(rootdir + os.sep) else path
            kind = {"registry-member": "registry entry", "global": "module-level code"}.get(m.group("kind"),
                                                                                          m.group("kind"))
            name = names.at(path, lineno)
            return f"`{shown}:{lineno}` {kind}{f' `{name}`' if name else ''} changed"
        m = DELETED_UNIT.match(line)
        if m:
            return f"code deleted from module `{m.group('module').strip()}`"
        m = DELETED_MODULE.match(line)
        if m:
            return f"module `{m.group('module')}` deleted"
        m = BINARY_MODULE.match(line)
        if m:
            return f"binary module `{m.group('module').strip()}` changed"
        if STARTED_PROCESS.match(line):
            return "started a Python process whose code the engine does not follow (any change may affect it)"
    return lines[0].strip() if lines else reason


class QualifiedNames:
    """Qualified names of the functions and classes that start on a line of a file, and the names
    a module-level statement there binds, from the file as it is now."""

    def __init__(self):
        self.files = {}

    def at(self, path, lineno):
        if path not in self.files:
            self.files[path] = self._index(path)
        return self.files[path].get(lineno)

    @staticmethod
    def _index(path):
        import ast

        try:
            with open(path, "rb") as f:
                tree = ast.parse(f.read())
        except (OSError, SyntaxError, ValueError):
            return {}
        found = {}

        def visit(node, prefix):
            for child in ast.iter_child_nodes(node):
                if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                    name = prefix + child.name
                    for line in [child.lineno] + [d.lineno for d in child.decorator_list]:
                        found.setdefault(line, name)
                    visit(child, name + ".")
                elif not prefix and isinstance(child, (ast.Assign, ast.AnnAssign, ast.AugAssign)):
                    targets = child.targets if isinstance(child, ast.Assign) else [child.target]
                    bound = [t.id for t in targets if isinstance(t, ast.Name)]
                    if bound:
                        found.setdefault(child.lineno, ", ".join(bound))
                elif isinstance(child, (ast.If, ast.Try, ast.With, ast.For, ast.While)):
                    visit(child, prefix)

        visit(tree, "")
        return found


class ProcessEnd:
    """The master's process end: the last of pytest's clean-ups (registered first). Once the run
    is reported, written and closed, the process ends as plain pytest's would, less the
    interpreter's teardown, which frees every object one by one (the engine's baselines among
    them: up to seconds of page faults after the summary line). A session end or unconfigure
    that raised leaves it to pytest, whose traceback and status then stand."""

    def __init__(self):
        self.session = None
        self.unconfigured = False

    @pytest.hookimpl(hookwrapper=True)
    def pytest_sessionfinish(self, session):
        outcome = yield
        if outcome.excinfo is None:
            self.session = session

    @pytest.hookimpl(hookwrapper=True)
    def pytest_unconfigure(self):
        outcome = yield
        self.unconfigured = outcome.excinfo is None

    def __call__(self):
        session = self.session
        if session is None or not self.unconfigured or not run_from_console():
            return  # pytest did not end the session well, or a program called pytest.main
        status = int(session.exitstatus)
        threading = sys.modules.get("threading")
        shutdown = getattr(threading, "_shutdown", None)
        try:
            # what the interpreter's exit does first: its threads joined, then the exit handlers
            # (a conftest's own, logging's, coverage's)
            if shutdown is not None:
                shutdown()
            atexit._run_exitfuncs()
        finally:
            flush_all()
            os._exit(status)


def run_from_console():
    """Whether pytest's command-line entry runs this process (`pytest`, `python -m pytest`):
    its process ends with the run, while pytest.main() returns to the program that called it."""
    try:
        from _pytest.config import console_main
    except ImportError:
        return False
    frame = sys._getframe(1)
    while frame is not None:
        if frame.f_code is console_main.__code__:
            return True
        frame = frame.f_back
    return False


def flush_all():
    """Python's standard streams and the C library's (a native module's output)."""
    for stream in (sys.stdout, sys.stderr, sys.__stdout__, sys.__stderr__):
        try:
            if stream is not None:
                stream.flush()
        except Exception:  # noqa: BLE001 - a closed or broken stream: nothing left to write
            pass
    try:
        import ctypes

        ctypes.CDLL(None).fflush(None)
    except Exception:  # noqa: BLE001 - no C library to ask: nothing of it was buffered by us
        pass
