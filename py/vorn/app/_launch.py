"""What the launcher and the start-up hook share: deciding whether this process takes part,
creating the session with its hooks and fork notifications, and closing it with the outcome."""
import atexit
import os
import sys

RUN_CONTEXT_KEY = "vorn.run_context"
KIND = "app"

# Entry points that never get an application session of their own.
_SKIPPED_MODULES = ("pytest", "vorn.app", "pip")
_SKIPPED_SCRIPTS = ("pytest", "py.test", "pip", "pip3")


def run_context_inherited(environ=os.environ):
    """Whether the process inherited a test's run context through the baggage."""
    return RUN_CONTEXT_KEY in environ.get("BAGGAGE", "")


_current = None  # the process's session once made


def current_session():
    """The process's application session, or None."""
    return _current


class _Outcome:
    def __init__(self, session):
        self.session = session
        self.result = None  # a SpanResult once known
        self.closed = False

    def close(self):
        if self.closed:
            return
        self.closed = True
        from vorn.sensor.j4 import SpanResult

        self.session.close(self.result if self.result is not None else SpanResult.OK)


def _exit_outcome(code):
    from vorn.sensor.j4 import SpanResult

    return SpanResult.OK if code is None or code == 0 else SpanResult.FAILED


def start_session(entrypoint, is_module, entry_module=None):
    """Creates the process's application session for the entry point, with the import hook, the
    module loader and the fork notifications, and closes it at exit. Returns the closing record,
    or None when the process does not take part."""
    if not run_context_inherited():
        return None
    from vorn.sensor import j4

    if not j4.is_entrypoint_in_repo(entrypoint, is_module):
        return None
    entry_path = entrypoint if entrypoint is not None and not is_module else os.getcwd()
    session = j4.AppSessionJ4(entrypoint=entrypoint, is_module=is_module, entry_path=entry_path, kind=KIND,
                              entry_module=entry_module)
    from vorn.sensor import loader

    session.install_hooks(session.import_hook)
    loader.install(session)
    os.register_at_fork(before=session.before_fork, after_in_parent=session.after_fork_in_parent,
                        after_in_child=session.after_fork_in_child)
    global _current
    _current = session
    outcome = _Outcome(session)
    atexit.register(outcome.close)
    return outcome


def _parse(argv):
    """(entrypoint, is_module, args) from the launcher's arguments."""
    if not argv:
        raise SystemExit("usage: python -m vorn.app (script.py | -m module) [args...]")
    if argv[0] == "-m":
        if len(argv) < 2:
            raise SystemExit("usage: python -m vorn.app -m module [args...]")
        return argv[1], True, argv[2:]
    return argv[0], False, argv[1:]


def main(argv):
    import runpy

    entrypoint, is_module, args = _parse(argv)
    if is_module:
        sys.argv = [entrypoint] + list(args)
    else:
        sys.argv = [entrypoint] + list(args)
        # As the interpreter does for a script: its directory first on the path.
        sys.path[0] = os.path.dirname(os.path.abspath(entrypoint))
    try:
        outcome = start_session(entrypoint, is_module)
    except NotImplementedError as e:
        print(e, file=sys.stderr)
        outcome = None
    try:
        if is_module:
            runpy.run_module(entrypoint, run_name="__main__", alter_sys=True)
        else:
            runpy.run_path(entrypoint, run_name="__main__")
    except SystemExit as e:
        if outcome is not None:
            outcome.result = _exit_outcome(e.code)
        raise
    except BaseException:
        if outcome is not None:
            from vorn.sensor.j4 import SpanResult

            outcome.result = SpanResult.FAILED
        raise
    if outcome is not None:
        from vorn.sensor.j4 import SpanResult

        outcome.result = SpanResult.OK
    return 0


def _entry_of_process():
    """(entrypoint, is_module) of the interpreter being started, (None, False) for code given
    with -c (what it imports counts for the test that started it), or None for the prompt and
    the programs that never take part."""
    orig = getattr(sys, "orig_argv", None) or []
    argv = getattr(sys, "argv", None) or []
    if not argv or argv[0] == "":
        return None
    if argv[0] == "-c":
        return None, False
    if argv[0] == "-m":
        try:
            module = orig[orig.index("-m") + 1]
        except (ValueError, IndexError):
            return None
        if module.split(".")[0] in _SKIPPED_MODULES or module.startswith("vorn.app"):
            return None
        return module, True
    if os.path.basename(argv[0]) in _SKIPPED_SCRIPTS:
        return None
    return argv[0], False


_auto_started = False


def auto_start():
    """The start-up hook: the same session for the interpreter's own entry point. Its failures
    never stop the program."""
    global _auto_started
    if _auto_started:
        # Debian's site module reads a venv's own site-packages twice, and this hook with it
        return
    _auto_started = True
    entry = _entry_of_process()
    if entry is None:
        return
    try:
        outcome = start_session(*entry)
    except NotImplementedError as e:
        print(e, file=sys.stderr)
        return
    if outcome is None:
        return
    previous = sys.excepthook

    def excepthook(typ, value, tb):
        from vorn.sensor.j4 import SpanResult

        outcome.result = _exit_outcome(value.code) if issubclass(typ, SystemExit) else SpanResult.FAILED
        previous(typ, value, tb)

    sys.excepthook = excepthook
