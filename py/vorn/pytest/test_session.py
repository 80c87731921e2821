"""The plugin's side of one pytest process under `--vorn`: the session object of the process
(`TestSession.instance`), which builds the engine session and takes the process to its role.

Roles. Every process builds the engine session in `TestSession.start` (before capture and
conftests). `finish_load` returns twice on the master node: the master goes on without
collecting (`vorn.pytest.master`: it waits for its vassal's collection, runs the job, re-emits
each test's reports); the forked vassal (`vorn.pytest.vassal`) collects, hands the collected
items over and runs, forking the workers (`vorn.pytest.worker`), which run one test at a time.
What the roles share (the report bytes, span flags) is in `vorn.pytest.shared`.
"""
import os
import types

import pytest

from vorn import caches
from vorn.pytest.master import Master, MasterPlugin, ProcessEnd
from vorn.pytest.shared import classify_reports, decode_report, encode_report, j4_module
from vorn.pytest.vassal import VassalPlugin
from vorn.pytest.worker import Worker
from vorn.sensor import loader, preloaded

__all__ = ["TestSession", "Worker", "classify_reports", "encode_report", "decode_report"]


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


def _without_loader_frames(tb):
    """The traceback without the frames of the session's loader, which runs every project
    module's code (pytest drops its own import machinery's frames from what it shows)."""
    entries = []
    while tb is not None:
        if tb.tb_frame.f_code.co_filename != loader.__file__:
            entries.append(tb)
        tb = tb.tb_next
    out = None
    for entry in reversed(entries):
        out = types.TracebackType(out, entry.tb_frame, entry.tb_lasti, entry.tb_lineno)
    return out


# what a store answers when the disk under it is full
STORAGE_FULL = ("database or disk is full", "No space left on device", "disk I/O error")


def storage_full(error):
    """The storage failure an error of the engine reports, or None."""
    text = str(error)
    for sign in STORAGE_FULL:
        if sign in text:
            return sign
    return None


class TestSession:
    """The vorn session of this pytest process."""

    __test__ = False
    instance = None

    def __init__(self, config):
        self.config = config
        j4 = j4_module()
        user_error = getattr(j4, "VornUserError", ())
        # The console as the run found it: the engine points 1 and 2 at its capture until the
        # run ends, and pytest's own capture saves copies of them meanwhile.
        try:
            self.console = (os.dup(1), os.dup(2))
        except OSError:  # started without a standard output or error
            self.console = None
        try:
            self.j4 = j4.TestSessionJ4(early_config=config, session_hooks=self)
        except user_error as e:
            # a mistake the user must fix: pytest's usage error, not a traceback
            raise pytest.UsageError(str(e)) from None
        except BaseException as e:  # the engine's InternalError is not an Exception
            full = None if isinstance(e, (KeyboardInterrupt, SystemExit)) else storage_full(e)
            if full is None:
                raise
            # the services cannot store the job: say so and where, not a traceback
            raise pytest.UsageError(
                f"the services cannot store this job: {full} (their state is under ~/.vorn); free some space, "
                f"or run with --vorn-offline (every test runs, nothing is stored)") from None
        self.master = None
        self.worker = None
        self.items = {}
        self.finder = None
        TestSession.instance = self

    def reclaim_console(self):
        """After the engine's console capture ended: pytest's capture saved 1 and 2 while they
        pointed at it and would put that dead terminal back when it stops, losing what is still
        buffered (the summary when stdout is a pipe) and ending the process with status 120."""
        if self.console is None:
            return
        capman = self.config.pluginmanager.get_plugin("capturemanager")
        capturing = getattr(capman, "_global_capturing", None)
        for fd, name in ((1, "out"), (2, "err")):
            saved = getattr(getattr(capturing, name, None), "targetfd_save", None)
            if isinstance(saved, int):
                os.dup2(self.console[fd - 1], saved)

    def load_failed(self, error):
        """pytest's loading of the initial conftests raised. When a conftest failed to import,
        pytest prints why once its hook returns and ends with status 4: the master gives the
        console back first, so the message reaches it as under plain pytest rather than as lines
        of the engine's capture, and the loader's own frames leave the traceback, as pytest's
        import machinery's do."""
        if type(error).__name__ != "ConftestImportFailure":
            return
        tb = getattr(error, "excinfo", None)
        if isinstance(tb, tuple) and len(tb) == 3:  # pytest 7
            error.excinfo = (tb[0], tb[1], _without_loader_frames(tb[2]))
        cause = getattr(error, "cause", None)
        if isinstance(cause, BaseException):  # pytest 8
            cause.__traceback__ = _without_loader_frames(cause.__traceback__)
        if self.console is None or not self.j4.is_master_node:
            return
        self.reclaim_console()
        for fd in (1, 2):
            os.dup2(self.console[fd - 1], fd)

    @classmethod
    def start(cls, config):
        """Builds the engine session and takes this process to its role. Called before
        capture and conftests; on the master node it returns in the forked vassal too."""
        ts = cls(config)
        s = ts.j4
        s.install_hooks(s.import_hook)
        # first on the meta path: ahead of pytest's assertion hook
        ts.finder = loader.install(s, AssertRewriter.from_config(config))
        if s.collect_caches:
            caches.install(str(config.rootpath))  # before the project's modules are imported
        s.preload(config)
        # the project's modules imported before the hook (pytest's own dependencies, a .pth
        # file, sitecustomize, an early plugin): instrumented where they are
        preloaded.adopt(s, skip=(loader.SessionLoader,))
        s.load()
        s.finish_load()
        if s.is_master_node:
            config.pluginmanager.register(MasterPlugin(ts), "vorn-master")
            end = ProcessEnd()
            config.pluginmanager.register(end, "vorn-process-end")
            # before capture's and the other plugins' clean-ups: the last one to run
            config.add_cleanup(end)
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
