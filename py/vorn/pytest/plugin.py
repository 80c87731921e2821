"""The pytest plugin of the vorn distribution (entry point pytest11 "vorn").

Without `--vorn` the plugin only declares its options: the run is plain pytest. With it, each
pytest process builds its engine session before capture and conftests (`TestSession.start`)
and registers the hooks of its role (`vorn.pytest.test_session`).

The options land in pytest's namespace typed as the engine session reads them: flags as bools,
the tri-states (`--vorn-capture`, `--vorn-skip-redundant`,
`--vorn-incremental-line-coverage`, each with a `--vorn-no-…` form) as None, True or False,
counts as ints (`--vorn-max-worker-mem-mb` 0 when not given), lists as lists of str.
"""
import argparse
import os
import re
import shlex
import sys
import time

import pytest


def _own_modules_unrewritten():
    """pytest marks every package of a distribution that provides a plugin for assertion
    rewriting. The engine's modules hold no test's asserts, and rewriting them parses and
    compiles each one from its source in every process of every run when no bytecode may be
    written (PYTHONDONTWRITEBYTECODE, common on CI): their plain import is enough. Runs as
    this entry module is imported, before the engine's other modules are."""
    for finder in sys.meta_path:
        marked = getattr(finder, "_must_rewrite", None)
        cache = getattr(finder, "_marked_for_rewrite_cache", None)
        if not isinstance(marked, set) or not isinstance(cache, dict):
            continue
        marked.discard("vorn")
        for name in [n for n in cache if n == "vorn" or n.startswith("vorn.")]:
            del cache[name]


_own_modules_unrewritten()

# (flag, dest, help) of the plain on/off options; a help of None keeps the option out of
# `pytest --help` (it is refused: see check_usage)
FLAGS = [
    ("--vorn-trace", "vorn_trace", "write the engine's own log at trace level (for bug reports; very long)"),
    ("--vorn-debug", "vorn_debug", "write the engine's own log at debug level, with its select report and "
                                   "backtraces"),
    ("--vorn-offline", "vorn_offline", "run without the local daemon: no baseline is read or stored, so every "
                                       "test runs"),
    ("--vorn-web-tunnel", "vorn_web_tunnel", "reach the other CI nodes through the services' web relay instead of "
                                             "direct connections (when nodes cannot reach each other)"),
    ("--vorn-canary", "vorn_canary", "mark the job as a trial of a new engine version (the services apply their "
                                     "canary settings)"),
    ("--vorn-discover-deps", "vorn_discover_deps", "find tests that need other tests to run first (runs the tests "
                                                   "one by one, in order; slow)"),
    ("--vorn-keep-modules", "vorn_keep_modules", "run each test module's tests in one worker, in file order, as "
                                                 "plain pytest does"),
    ("--vorn-disable-sensors", "vorn_disable_sensors", "do not record what each test uses (the next run cannot "
                                                       "skip any test)"),
    ("--vorn-threaded-workers", "vorn_threaded_workers", None),
    ("--vorn-no-baseline", "vorn_no_baseline", "ignore stored jobs and run every test (the job is still stored)"),
    ("--vorn-stealing", "vorn_stealing", "let an idle worker take tests queued for a busy one"),
    ("--vorn-no-coverage-stats", "vorn_no_coverage_stats", "do not collect the engine's instrumentation "
                                                           "statistics"),
]

# (name, dest, help) of the tri-states: --NAME gives True, --vorn-no-… False, absent None
TRI_STATES = [
    ("capture", "vorn_capture", "capture the console of the engine's worker processes (on unless -s)"),
    ("skip-redundant", "vorn_skip_redundant", "run only the tests that the changes since the baseline can affect"),
    ("incremental-line-coverage", "vorn_incremental_line_coverage",
     "record each test's lines only where the baseline lacks them (precise line coverage with selection)"),
]

def count(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {text}")
    return value


def positive(text):
    value = count(text)
    if value == 0:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


# a job as the engine names one: its serial (today's), MMDD.serial, either with a leading "j",
# or the job's UUID
JOB_ID = re.compile(r"j?\d+(\.\d+)?|[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}")


def job_id(text):
    if not JOB_ID.fullmatch(text):
        raise argparse.ArgumentTypeError(f"not a job id: {text!r} (a serial like j12 or 0312.4, or a job's UUID)")
    return text


def pytest_addoption(parser):
    group = parser.getgroup("vorn", "vorn test selection and acceleration (every --vorn-… option needs --vorn)")
    group.addoption("--vorn", action="store_true", dest="vorn", default=False,
                    help="run the tests through the vorn engine: in parallel workers, recording what each test "
                         "uses, the job stored as the next run's baseline")
    for flag, dest, text in FLAGS:
        group.addoption(flag, action="store_true", dest=dest, default=False,
                        help=argparse.SUPPRESS if text is None else text)
    for name, dest, text in TRI_STATES:
        group.addoption(f"--vorn-{name}", action="store_const", const=True, dest=dest, default=None, help=text)
        group.addoption(f"--vorn-no-{name}", action="store_const", const=False, dest=dest, default=None,
                        help=f"do not {text}")
    group.addoption("--vorn-profile", dest="vorn_profile", default=None, metavar="NAME",
                    help="keep this job's baselines apart from other configurations of the same project (e.g. "
                         "one profile per interpreter of a CI matrix; default: the CI job's name)")
    group.addoption("--vorn-apply-discovery", dest="vorn_apply_discovery", default=None, metavar="JOB",
                    help="keep together the tests that --vorn-discover-deps found dependent in that job")
    group.addoption("--vorn-workers", dest="vorn_workers", type=positive, default=None, metavar="N",
                    help="worker processes on this machine (default: from its cores)")
    group.addoption("--vorn-baseline", dest="vorn_baseline", action="append", type=job_id, default=None, metavar="JOB",
                    help="compare with this stored job instead of the branch's (a serial like j12 or 0312.4, or "
                         "a job's UUID; repeatable)")
    group.addoption("--vorn-rerun-unhealthy", dest="vorn_rerun_unhealthy", action="append", default=[],
                    metavar="JOB", help="run the tests that failed or were flaky in that job (repeatable)")
    group.addoption("--vorn-max-worker-mem-mb", dest="vorn_max_worker_mem_mb", type=count, default=0,
                    metavar="MB", help="restart a worker whose memory grows above MB (0: no limit)")
    group.addoption("--vorn-cov-file", dest="vorn_cov_file", default=None, metavar="PATH",
                    help="export the run's line coverage to PATH; write it as --vorn-cov-file=PATH (pytest takes "
                         "an existing PATH after a space for a path to test)")
    group.addoption("--vorn-cov-format", dest="vorn_cov_format", default=None, choices=["xml", "pycoverage"],
                    help="format of --vorn-cov-file: xml (Cobertura) or pycoverage (a coverage.py data file)")


def option_without_vorn(ns):
    """The first --vorn-… option given without --vorn (it would do nothing), or None."""
    given = [flag for flag, dest, _ in FLAGS if getattr(ns, dest, False)]
    for name, dest, _ in TRI_STATES:
        value = getattr(ns, dest, None)
        if value is not None:
            given.append(f"--vorn-{name}" if value else f"--vorn-no-{name}")
    for flag, dest, unset in (("--vorn-profile", "vorn_profile", None),
                              ("--vorn-apply-discovery", "vorn_apply_discovery", None),
                              ("--vorn-workers", "vorn_workers", None), ("--vorn-baseline", "vorn_baseline", None),
                              ("--vorn-rerun-unhealthy", "vorn_rerun_unhealthy", []),
                              ("--vorn-max-worker-mem-mb", "vorn_max_worker_mem_mb", 0),
                              ("--vorn-cov-file", "vorn_cov_file", None), ("--vorn-cov-format", "vorn_cov_format", None)):
        if getattr(ns, dest, unset) not in (unset, None):
            given.append(flag)
    return given[0] if given else None


def check_usage(ns, invocation_dir):
    """Usage errors of a --vorn run, raised before anything starts."""
    if (ns.vorn_cov_file is None) != (ns.vorn_cov_format is None):
        raise pytest.UsageError("--vorn-cov-file and --vorn-cov-format must be given together")
    if ns.vorn_threaded_workers:
        # the vassal thread never receives its collection yet: the run would wait for ever
        raise pytest.UsageError("--vorn-threaded-workers is not supported yet; run without it")
    if getattr(ns, "numprocesses", None) or getattr(ns, "dist", "no") not in ("no", None):
        raise pytest.UsageError("-n/--dist (pytest-xdist) cannot be used with --vorn, which runs the tests "
                                "in workers of its own; use --vorn-workers N")
    if getattr(ns, "collectonly", False):
        raise pytest.UsageError("--collect-only cannot be used with --vorn; run it without --vorn")
    if getattr(ns, "capture", None) == "no" and ns.vorn_capture is None:
        # -s: the engine's processes keep their console too
        ns.vorn_capture = False
    if not getattr(ns, "pyargs", False):
        # as pytest's collection would say it, but before the engine starts its processes
        for arg in getattr(ns, "file_or_dir", None) or []:
            path = str(arg).split("::", 1)[0]
            if path and not os.path.exists(os.path.join(invocation_dir, path)):
                raise pytest.UsageError(f"file or directory not found: {arg}")


def verbosity(early_config, args):
    """pytest's -v/-q count of this run. The early namespace of pytest 7 parsed the arguments
    onto a namespace that already had them: each -v counts twice there."""
    try:
        ns = early_config._parser.parse_known_args([str(a) for a in args])
        return int(getattr(ns, "verbose", 0) or 0)
    except Exception:  # an argument pytest will refuse itself, a parser of another shape
        return 0


def _setup_of(config, args):
    """(rootdir, ini file) pytest finds for these arguments, or None when this pytest's
    finder cannot be called as known."""
    from _pytest.config import findpaths

    ns = config.known_args_namespace
    inifile, rootdir = getattr(ns, "inifilename", None), getattr(ns, "rootdir", None) or None
    for call in (lambda: findpaths.determine_setup(inifile, args, rootdir_cmd_arg=rootdir, config=config),
                 lambda: findpaths.determine_setup(inifile=inifile, args=args, rootdir_cmd_arg=rootdir,
                                                   invocation_dir=config.invocation_params.dir)):
        try:
            found = call()
        except TypeError:
            continue
        return found[0], found[1]
    return None


def check_cov_file_arg(config):
    """pytest finds the rootdir and ini file before it knows this plugin's options: in
    `--vorn-cov-file PATH` an existing PATH (an earlier job's export) is taken for a path to
    test, and may move the rootdir, so the run would see another project."""
    args = shlex.split(os.environ.get("PYTEST_ADDOPTS", "")) + [str(a) for a in config.invocation_params.args]
    base = str(config.invocation_params.dir)
    values = [i + 1 for i, a in enumerate(args[:-1])
              if a == "--vorn-cov-file" and os.path.exists(os.path.join(base, args[i + 1]))]
    if not values:
        return
    without = [a for i, a in enumerate(args) if i not in values]
    found, expected = _setup_of(config, args), _setup_of(config, without)
    if found is not None and expected is not None and found != expected:
        raise pytest.UsageError(f"--vorn-cov-file {args[values[0]]}: pytest took the existing file for a path to "
                                f"test and found the rootdir {found[0]} instead of {expected[0]}; "
                                f"write --vorn-cov-file={args[values[0]]}")


def fast_verdict(early_config):
    """Whether the last job's verdict stands for this run (its fingerprint is this run's):
    then the run reports it without the engine (`vorn.pytest.fast`). Otherwise the engine's
    path keeps the fingerprint, for its job to leave its verdict."""
    from vorn.pytest import fast, shared

    shared.fast_fingerprint[0] = None
    state = None
    if fast.eligible(early_config) is None:
        env = dict(os.environ)
        try:
            static, tree = fast.fingerprint(early_config)
            # kept even when the services are not ready yet (this job starts the daemon): the
            # job's verdict is taken with them as they are at its end
            shared.fast_fingerprint[0] = (static, tree, env)
            state = fast.load_verdict(early_config, fast.whole(static, tree, env))
        except fast.Unsure:
            pass
    if state is None:
        # a job that does not end well (killed, failed) must leave no verdict behind: the one
        # it may have replaced is written again only at its good end
        fast.forget_verdict(early_config)
        return False
    shared.fast_fingerprint[0] = None
    early_config.pluginmanager.register(fast.FastPlugin(state), "vorn-fast")
    return True


@pytest.hookimpl(tryfirst=True, hookwrapper=True)
def pytest_load_initial_conftests(early_config, parser, args):
    # ahead of capture and of the conftests: the engine forks here, and conftests are
    # already loaded through the session's loader
    added = []
    vorn = getattr(early_config.known_args_namespace, "vorn", False)
    if not vorn:
        flag = option_without_vorn(early_config.known_args_namespace)
        if flag is not None:
            # silently running every test would look like a selection that found everything
            raise pytest.UsageError(f"{flag} needs --vorn: run pytest --vorn {flag} …")
    if vorn:
        from vorn.pytest import shared

        shared.engine_start[0] = time.time()
        check_usage(early_config.known_args_namespace, str(early_config.invocation_params.dir))
        check_cov_file_arg(early_config)
        if fast_verdict(early_config):
            vorn = False  # nothing of the engine runs: pytest reports the recorded verdict
    if vorn:
        # the engine's console level follows it: info from -vv
        early_config.known_args_namespace.vorn_verbosity = verbosity(early_config, args)
        try:
            from vorn.pytest.shared import j4_module

            j4_module()
            from vorn.pytest.test_session import TestSession
        except ImportError as e:
            if str(e).startswith("the vorn engine in "):
                raise pytest.UsageError(str(e)) from None  # the wheel of another interpreter
            raise

        if early_config.pluginmanager.has_plugin("python_path"):
            # pytest puts the ini's `pythonpath` on sys.path in a hook after this one; the engine
            # resolves the project's imports against sys.path as it starts, so they go on now
            added = [str(p) for p in early_config.getini("pythonpath")]
            sys.path[:0] = added
        TestSession.start(early_config)
    outcome = yield
    if vorn and outcome.excinfo is not None:
        from vorn.pytest.test_session import TestSession

        if TestSession.instance is not None:
            TestSession.instance.load_failed(outcome.excinfo[1])
    # pytest's hook put them on again, in front: one copy each, as plain pytest has
    for path in added:
        if path in sys.path[len(added):]:
            del sys.path[sys.path.index(path, len(added))]
