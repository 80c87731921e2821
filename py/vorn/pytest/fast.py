"""The verdict of a no-change rerun, taken before the engine starts.

A job that selected nothing and ended well leaves, in the user's vorn state folder, the
fingerprint of everything its verdict depended on (the work tree, the interpreter and its
packages, pytest's plugins, ini and arguments, the environment, the engine's own files) and
what pytest showed of it. The next run with the same fingerprint would select nothing again:
it reports the same counts and exit status without the extension, the vassal, the daemon or a
save (`FastPlugin`). Any doubt (no git work tree, a file that cannot be read, a damaged state
file, an option whose output goes beyond pytest's report) takes the engine's path.
"""
import hashlib
import json
import os
import stat
import sys
import time

import pytest

__all__ = ["eligible", "fingerprint", "worktree", "whole", "load_verdict", "save_verdict", "forget_verdict",
           "FastPlugin", "State", "Unsure"]

# bump when what the fingerprint covers or the state file holds changes
STATE_VERSION = 1
# environment variables a shell changes between two identical runs
VOLATILE_ENV = frozenset(("_", "OLDPWD", "SHLVL"))
# options whose effect a replayed report would not reproduce (files written, tests run in
# order, stored jobs consulted, every test run)
SLOW_OPTIONS = ("vorn_cov_file", "vorn_discover_deps", "vorn_apply_discovery", "vorn_rerun_unhealthy",
                "vorn_no_baseline", "vorn_offline", "vorn_trace", "vorn_debug")
# CI settings that make a job span several machines: every node must take part in the election
NODE_TOTALS = ("CI_NODE_TOTAL", "BITBUCKET_PARALLEL_STEP_COUNT", "CIRCLE_NODE_TOTAL")
# a walked folder larger than this is not worth the fingerprint's time: the engine decides
MAX_WALKED = 50000
# pytest's own cache: written by every run, read only by options that the arguments show
PYTEST_CACHE = ".pytest_cache"
# a tree with a file changed this recently records no verdict: an edit within the same clock
# tick as the fingerprint's own reading leaves its times as they were
RACY_NS = 2 * 10**9


class Unsure(Exception):
    """Something the fingerprint cannot vouch for: the engine's path decides."""


def state_dir():
    home = os.environ.get("VORN_HOME") or None
    base = home if home else os.path.join(os.path.expanduser("~"), ".vorn")
    return os.path.join(base, "fast")


def state_path(rootdir):
    key = hashlib.blake2b(os.path.realpath(str(rootdir)).encode(), digest_size=16).hexdigest()
    return os.path.join(state_dir(), key + ".json")


def _own_private(st):
    return st.st_uid == os.getuid() and not (st.st_mode & 0o022)


# ---- the fingerprint ----


def _find_worktree(start):
    """(top of the git work tree, its git folder) holding start, or Unsure."""
    d = os.path.realpath(start)
    while True:
        dot = os.path.join(d, ".git")
        if os.path.isdir(dot):
            return d, dot
        if os.path.isfile(dot):
            with open(dot) as f:
                line = f.read().strip()
            if not line.startswith("gitdir:"):
                raise Unsure(f"{dot} names no git folder")
            gitdir = line[len("gitdir:"):].strip()
            return d, os.path.normpath(os.path.join(d, gitdir))
        parent = os.path.dirname(d)
        if parent == d:
            raise Unsure("not in a git work tree")
        d = parent


def _add_file(h, path):
    """A file's mode and content (a symbolic link's target)."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        h.update(b"missing\0")
        return
    h.update(f"{st.st_mode:o}\0".encode())
    if stat.S_ISLNK(st.st_mode):
        h.update(os.fsencode(os.readlink(path)) + b"\0")
    elif stat.S_ISREG(st.st_mode):
        with open(path, "rb") as f:
            h.update(hashlib.blake2b(f.read(), digest_size=20).digest())


def _add_git_state(h, gitdir):
    """HEAD (and the branch it names), the refs packed, the index by stat data."""
    with open(os.path.join(gitdir, "HEAD"), "rb") as f:
        head = f.read()
    h.update(b"HEAD\0" + head + b"\0")
    # a linked work tree keeps its HEAD and index apart; refs are in the common folder
    common = gitdir
    try:
        with open(os.path.join(gitdir, "commondir")) as f:
            common = os.path.normpath(os.path.join(gitdir, f.read().strip()))
    except FileNotFoundError:
        pass
    if head.startswith(b"ref:"):
        ref = os.fsdecode(head[4:].strip())
        if ".." in ref.split("/"):
            raise Unsure(f"HEAD names {ref!r}")
        try:
            with open(os.path.join(common, ref), "rb") as f:
                h.update(b"ref\0" + f.read() + b"\0")
        except FileNotFoundError:
            h.update(b"ref\0packed\0")
    for path in (os.path.join(common, "packed-refs"), os.path.join(gitdir, "index")):
        try:
            st = os.stat(path)
            h.update(f"{path}\0{st.st_size}\0{st.st_mtime_ns}\0{st.st_ino}\0".encode())
        except FileNotFoundError:
            h.update(f"{path}\0none\0".encode())


def _add_worktree(h, rootdir, recorded):
    """Every file of the git work tree holding the rootdir (tracked, untracked and ignored
    alike: a module git ignores is still imported) by stat data, ctime included (an edit that
    puts the modification time back still moves it). A verdict is not `recorded` on a tree
    with a file changed within the last seconds: an edit in the same clock tick as this
    reading would leave its times as they are. The interpreter's own environment, when it
    lies in the tree, is the interpreter part's."""
    top, gitdir = _find_worktree(rootdir)
    h.update(f"worktree\0{top}\0".encode())
    _add_git_state(h, gitdir)
    recent = time.time_ns() - RACY_NS
    own_env = os.path.realpath(sys.prefix)
    seen = 0
    stack = [top]
    while stack:
        folder = stack.pop()
        with os.scandir(folder) as it:
            entries = sorted(it, key=lambda e: e.name)
        for e in entries:
            if e.name == PYTEST_CACHE or (folder == top and e.name == ".git"):
                continue
            st = e.stat(follow_symlinks=False)
            seen += 1
            if seen > MAX_WALKED:
                raise Unsure(f"{top} holds more than {MAX_WALKED} files")
            h.update(f"{os.path.relpath(e.path, top)}\0{st.st_mode:o}\0{st.st_size}\0{st.st_mtime_ns}\0"
                     f"{st.st_ctime_ns}\0{st.st_ino}\0".encode(errors="surrogateescape"))
            if stat.S_ISDIR(st.st_mode):
                if os.path.realpath(e.path) != own_env:
                    stack.append(e.path)
            elif stat.S_ISLNK(st.st_mode):
                h.update(os.fsencode(os.readlink(e.path)) + b"\0")
            if recorded and max(st.st_mtime_ns, st.st_ctime_ns) >= recent:
                raise Unsure(f"{e.path} changed a moment ago")


def _add_outside_folder(h, folder):
    """Every file of an import folder outside the work tree and the installed packages (a
    PYTHONPATH folder, an editable install's source): a module edited in place changes no
    folder's time, and the engine's path would see the edit."""
    walked = 0
    for top, dirs, files in os.walk(folder, onerror=_raise):
        dirs[:] = sorted(d for d in dirs if d not in ("__pycache__", ".git"))
        for name in sorted(files):
            walked += 1
            if walked > MAX_WALKED:
                raise Unsure(f"{folder} holds too many files to vouch for")
            path = os.path.join(top, name)
            st = os.lstat(path)
            h.update(f"{path}\0{st.st_size}\0{st.st_mtime_ns}\0{st.st_ctime_ns}\0{st.st_ino}\0".encode(
                errors="surrogateescape"))


def _raise(error):
    raise error


def _within(path, folder):
    return folder is not None and (path == folder or path.startswith(folder.rstrip(os.sep) + os.sep))


def _add_interpreter(h, rootdir=None):
    h.update(f"python\0{sys.executable}\0{sys.version}\0{sys.prefix}\0{sys.base_prefix}\0{sys.flags}\0"
             f"{sorted(sys._xoptions.items())}\0{sys.warnoptions}\0".encode())
    # installed packages: an install or removal changes the folder's entries and time
    for entry in sys.path:
        h.update(f"path\0{entry}\0".encode(errors="surrogateescape"))
        try:
            st = os.stat(entry or ".")
        except OSError:
            h.update(b"absent\0")
            continue
        h.update(f"{st.st_mtime_ns}\0{st.st_ino}\0".encode())
        if stat.S_ISDIR(st.st_mode) and ("site-packages" in entry or "dist-packages" in entry):
            try:
                names = sorted(os.listdir(entry))
            except OSError:
                raise Unsure(f"cannot list {entry}") from None
            for name in names:
                h.update(name.encode(errors="surrogateescape") + b"\0")
                if name.endswith(".pth"):
                    _add_file(h, os.path.join(entry, name))
        elif stat.S_ISDIR(st.st_mode):
            full = os.path.abspath(entry or ".")
            stdlib = any(_within(full, p) for p in {sys.base_prefix, sys.prefix, sys.exec_prefix})
            if not stdlib and not _within(full, rootdir):
                _add_outside_folder(h, full)


def _add_engine(h):
    """The plugin's and the extension's files, by stat data: a rebuilt or reinstalled engine
    decides again."""
    import vorn

    top = os.path.dirname(os.path.abspath(vorn.__file__))
    h.update(f"engine\0{top}\0".encode())
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames[:] = sorted(d for d in dirnames if d != "__pycache__")
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            st = os.stat(path)
            h.update(f"{os.path.relpath(path, top)}\0{st.st_size}\0{st.st_mtime_ns}\0{st.st_ino}\0".encode())


def _add_pytest(h, config):
    params = config.invocation_params
    h.update(f"pytest\0{pytest.__version__}\0{params.dir}\0".encode())
    h.update(json.dumps([str(a) for a in params.args]).encode() + b"\0")
    h.update(f"root\0{config.rootpath}\0ini\0{config.inipath}\0".encode())
    if config.inipath is not None:
        _add_file(h, str(config.inipath))
    # a plugin's distribution by its metadata folder (name and version; reading the metadata
    # itself costs more than the rest of the fingerprint)
    plugins = [f"{getattr(dist, '_path', None) or repr(dist)}@{getattr(plugin, '__file__', '')}"
               for plugin, dist in config.pluginmanager.list_plugin_distinfo()]
    # an object registered without a name is named by its id: another in every process
    plugins += [name for name, _ in config.pluginmanager.list_name_plugin() if not name.isdigit()]
    h.update(json.dumps(sorted(plugins)).encode() + b"\0")


def _env_homes(env):
    """The service environments' folders the engine may choose from."""
    home = env.get("VORN_HOME")
    envs = [home] if home else []
    base = os.path.join(env.get("HOME") or os.path.expanduser("~"), ".vorn")
    try:
        envs += [os.path.join(base, n) for n in sorted(os.listdir(base)) if n.endswith(".env")]
    except FileNotFoundError:
        pass
    return envs


def _add_env(h):
    h.update(json.dumps(sorted((k, v) for k, v in os.environ.items() if k not in VOLATILE_ENV)).encode() + b"\0")
    # the environments' services and credentials: another configuration may hold other jobs
    for folder in _env_homes(os.environ):
        h.update(f"home\0{folder}\0".encode())
        try:
            names = sorted(os.listdir(folder))
        except (FileNotFoundError, NotADirectoryError):
            continue
        for name in names:
            if name.endswith((".yaml", ".env", ".crt", ".key", ".bin")):
                st = os.stat(os.path.join(folder, name))
                h.update(f"{name}\0{st.st_size}\0{st.st_mtime_ns}\0".encode())


def _add_services(h, env):
    """The stored jobs a verdict stands on: only the local daemon's, which none but this user's
    runs change. Its process (pid and start time: a restarted daemon may have repaired or
    lost its stores) and its key-value store's files, which every saved baseline writes
    (another checkout's job of the same project and branch among them)."""
    envs = _env_homes(env)
    if not envs:
        raise Unsure("no service environment yet")
    for folder in envs:
        if not os.path.exists(os.path.join(folder, "daemon.yaml")):
            raise Unsure(f"{folder}: services other than the local daemon")
        try:
            with open(os.path.join(folder, "daemon.pid")) as f:
                pid = int(f.read().strip())
            with open(f"/proc/{pid}/stat") as f:
                started = f.read().rsplit(")", 1)[1].split()[19]
        except (OSError, ValueError, IndexError):
            raise Unsure(f"{folder}: the daemon is not running") from None
        h.update(f"daemon\0{folder}\0{pid}\0{started}\0".encode())
        kv = os.path.join(folder, "kv")
        try:
            names = sorted(n for n in os.listdir(kv) if n.startswith("kv."))
        except OSError:
            raise Unsure(f"{kv}: no key-value store") from None
        for name in names:
            st = os.stat(os.path.join(kv, name))
            h.update(f"{name}\0{st.st_size}\0{st.st_mtime_ns}\0{st.st_ino}\0".encode())


def eligible(config):
    """Why this run must take the engine's path, or None."""
    ns = config.known_args_namespace
    for dest in SLOW_OPTIONS:
        if getattr(ns, dest, None):
            return f"--{dest.replace('_', '-')}"
    if getattr(ns, "vorn_skip_redundant", None) is False:
        return "--vorn-no-skip-redundant"
    # pytest's own selection from its cache, which the fingerprint leaves out
    for dest, flag in (("lf", "--lf"), ("failedfirst", "--ff"), ("newfirst", "--nf"), ("stepwise", "--sw"),
                       ("stepwise_skip", "--sw-skip")):
        if getattr(ns, dest, False):
            return flag
    for var in NODE_TOTALS:
        value = os.environ.get(var, "").strip()
        if value and value != "1":
            return f"{var}={value}"
    if os.environ.get("VORN_FAST", "1") == "0":
        return "VORN_FAST=0"
    return None


def fingerprint(config):
    """(the run's inputs but the work tree and services, the work tree's digest) as hex, or
    Unsure; `whole` adds the services. Taken before the engine starts: the environment and
    sys.path as the user gave them."""
    h = hashlib.blake2b(digest_size=32)
    h.update(f"vorn-fast\0{STATE_VERSION}\0uid\0{os.getuid()}\0".encode())
    try:
        _add_pytest(h, config)
        _add_env(h)
        _add_interpreter(h, str(config.rootpath))
        _add_engine(h)
    except (OSError, ValueError, UnicodeError) as e:
        raise Unsure(f"{type(e).__name__}: {e}") from None
    static = h.hexdigest()
    return static, worktree(config)


def worktree(config, recorded=False):
    """The digest of the git work tree holding the rootdir, as it is now (see _add_worktree
    for `recorded`)."""
    h = hashlib.blake2b(digest_size=32)
    try:
        _add_worktree(h, str(config.rootpath), recorded)
    except (OSError, ValueError, UnicodeError) as e:
        raise Unsure(f"{type(e).__name__}: {e}") from None
    return h.hexdigest()


def whole(static, tree, env):
    """The whole fingerprint: the inputs, the work tree, the services as they are now."""
    h = hashlib.blake2b(f"{static}\0{tree}\0".encode(), digest_size=32)
    try:
        _add_services(h, env)
    except (OSError, ValueError, UnicodeError) as e:
        raise Unsure(f"{type(e).__name__}: {e}") from None
    return h.hexdigest()


# ---- the state file ----


class State:
    """What pytest showed of the job that left the verdict: the deselected count, the
    "collected N items" count (-1: not shown), the tests the progress counted (0: no
    progress), the tests the run held, the job's page and the exit status."""

    FIELDS = {"deselected": int, "numcollected": int, "scheduled": int, "run_tests": int,
              "job_url": (str, type(None)), "exitstatus": int}

    def __init__(self, **values):
        for name, kind in self.FIELDS.items():
            value = values.get(name)
            if not isinstance(value, kind) or isinstance(value, bool) or (kind is int and value < -1):
                raise ValueError(f"{name}: {value!r}")
            setattr(self, name, value)

    def as_dict(self):
        return {name: getattr(self, name) for name in self.FIELDS}


def load_verdict(config, fp):
    """The State of the last job of this rootdir when its fingerprint is fp, else None. A
    missing, foreign, truncated or garbage file is no verdict."""
    path = state_path(config.rootpath)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or not _own_private(st) or st.st_size > 1 << 16:
            return None
        if not _own_private(os.stat(os.path.dirname(path))):
            return None
        data = json.loads(os.read(fd, 1 << 16))
        if not isinstance(data, dict) or data.get("version") != STATE_VERSION or data.get("fingerprint") != fp:
            return None
        result = data.get("result")
        if not isinstance(result, dict) or result.get("exitstatus") != 0:
            return None
        return State(**result)
    except (OSError, ValueError, TypeError, RecursionError):
        return None
    finally:
        os.close(fd)


def forget_verdict(config):
    try:
        os.unlink(state_path(config.rootpath))
    except OSError:
        pass


def save_verdict(config, fp, state):
    """Replaces the rootdir's state file whole (0600 in a 0700 folder)."""
    path = state_path(config.rootpath)
    folder = os.path.dirname(path)
    os.makedirs(folder, mode=0o700, exist_ok=True)
    os.chmod(folder, 0o700)
    tmp = f"{path}.{os.getpid()}.tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        with os.fdopen(fd, "w") as f:
            json.dump({"version": STATE_VERSION, "fingerprint": fp, "result": state.as_dict()}, f)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


# ---- the fast path's report ----


def report_collection(config, session, state):
    """pytest's collection lines and counts of a run whose every test the engine left out, as
    the master shows its vassal's collection (`MasterPlugin.pytest_collection`)."""
    session.items = []
    tr = config.pluginmanager.get_plugin("terminalreporter")
    if state.deselected and tr is not None and hasattr(tr, "_add_stats"):
        tr._add_stats("deselected", [None] * state.deselected)
    if state.scheduled:
        session.testscollected = state.scheduled
    elif tr is not None and hasattr(tr, "_show_progress_info"):
        tr._show_progress_info = False
    if state.numcollected >= 0 and tr is not None and hasattr(tr, "_numcollected") and hasattr(tr, "report_collect"):
        if hasattr(tr, "pytest_collection"):
            tr.pytest_collection()
        tr._numcollected = state.numcollected
        tr.report_collect(True)


class FastPlugin:
    """The hooks of a run that the fast verdict decided: no collection, no test run; pytest
    reports what the engine's path would."""

    def __init__(self, state):
        self.state = state

    @pytest.hookimpl(trylast=True)
    def pytest_sessionstart(self, session):
        tr = session.config.pluginmanager.get_plugin("terminalreporter")
        if tr is not None and tr.verbosity == 0:
            tr.showfspath = False

    @pytest.hookimpl(tryfirst=True)
    def pytest_collection(self, session):
        report_collection(session.config, session, self.state)
        return True

    @pytest.hookimpl(tryfirst=True)
    def pytest_runtestloop(self, session):
        session.testscollected = self.state.run_tests
        return True

    def pytest_terminal_summary(self, terminalreporter):
        tr = terminalreporter
        tr.section("vorn: tests run and why")
        tr.write_line("ran 0 tests")
        if self.state.job_url:
            tr.write_line(f"job: {self.state.job_url}")
