"""qk: control of the local daemon.

  qk daemon up [--bg]   start the services (--bg: in the background; returns 0 once they
                        answer, having written "daemon.pid")
  qk daemon down        stop the running daemon
  qk daemon status      exit 0 and describe it when it runs, exit 3 when it does not
  qk identity issue --out DIR [--address HOST]
                        a client identity of the home's authority for another machine (a CI
                        runner): DIR/services-client.env naming the services at HOST (default:
                        the first address of listen.extra_listen_addrs) and DIR/collector/tls/;
                        point VORN_HOME at DIR there
"""

import argparse
import errno
import os
import signal
import ssl
import subprocess
import sys
import time
import urllib.error
import urllib.request

from . import daemon, envhome, localid

# A start that still runs is waited for this long (a loaded machine took minutes); one that
# never answers in that time is stopped, not left running.
START_LIMIT = 300.0
# What the daemon is given to stop once a start is given up.
START_STOP_GRACE = 5.0
STOP_TIMEOUT = 10.0
EXIT_NOT_RUNNING = 3


def _err(msg):
    print(f"qk: {msg}", file=sys.stderr)


def read_pid(home, which="pid"):
    """The pid in the pid file (or, with which="lock", the one the lock holder wrote)."""
    try:
        with open(daemon.paths(home)[which]) as f:
            text = f.read().strip()
        return int(text) if text.isdigit() else None
    except OSError:
        return None


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def _scheme(home, cfg):
    return "https" if "web" in daemon.tls_roles(home, cfg) else "http"


def healthy(home, cfg, timeout=1.0):
    scheme = _scheme(home, cfg)
    ctx = None
    if scheme == "https":  # our own daemon on the loopback; its name is not checked
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    try:
        with urllib.request.urlopen(f"{scheme}://127.0.0.1:{cfg.web_port}/health", timeout=timeout, context=ctx):
            return True
    except urllib.error.HTTPError:
        return True  # any answer means the service is up
    except (OSError, ValueError):
        return False


def state(home, create=True):
    """(whether a daemon holds the lock of home, its pid when its pid file names it). Without
    `create`, a home or lock file that does not exist means no daemon, and nothing is made."""
    if not create and not os.path.exists(daemon.paths(home)["lock"]):
        return False, None
    # Another qk's probe takes the lock for an instant too: a busy lock whose holder has not
    # named itself is looked at again before it counts as a daemon (one starting names itself
    # within moments, and still counts when it has not after the last look).
    for _ in range(20):
        lock = daemon.try_lock(home)
        if lock is not None:
            os.close(lock)
            return False, None
        holder = read_pid(home, "lock")
        if holder and alive(holder):
            break
        time.sleep(0.01)
    return True, read_pid(home)


def cmd_up(home, cfg, background):
    for key in ("web_port", "kv_port"):
        if getattr(cfg, key) == 0:  # a null or empty port reads as 0; nothing can reach it
            _err(f"{os.path.join(home, 'daemon.yaml')}: listen.{key} is 0; give a port from 1 to 65535")
            return 1
    running, pid = state(home)
    if running:
        holder = read_pid(home, "lock")
        if pid is None and holder and alive(holder) and healthy(home, cfg):
            daemon.write_pid(daemon.paths(home)["pid"], holder)  # someone removed it
            pid = holder
        if pid and healthy(home, cfg):
            print(f"daemon already running (pid {pid})")
            return 0
        if not background:
            _err("a daemon already runs for this environment")
            return 1
        status = _wait_started(home, cfg, None)  # it is starting up
        if status is not None:
            return status
        # What held the lock was no daemon (another qk's look at it, or a start that ended
        # without one): this start goes on with a daemon of its own.
    if not cfg.insecure:
        localid.ensure(home, envhome.tls_roles)
    envhome.restrict_modes(home)
    tls = daemon.tls_roles(home, cfg)
    if len(tls) == 1:
        missing = "kv" if tls == ("web",) else "web"
        _err(f"{tls[0]}/tls holds an identity but {missing}/tls does not; TLS mode needs both "
             f"(see {os.path.join(home, missing, 'tls')})")
        return 1
    refusal = envhome.listen_refusal(cfg, len(tls) == 2)
    if refusal:
        _err(f"{os.path.join(home, 'daemon.yaml')}: {refusal}")
        return 1
    envhome.write_client_env(home, cfg, tls=bool(tls), managed=localid.is_managed(home))
    if not background:
        try:
            return daemon.serve_forever(home, cfg, to_stderr=sys.stderr.isatty())
        except daemon.AlreadyRunning as e:
            _err(str(e))
            return daemon.EXIT_LOCKED
    os.makedirs(os.path.join(home, "web"), exist_ok=True)
    qk = os.path.realpath(sys.argv[0])
    with open(daemon.paths(home)["log"], "ab") as log_file:
        child = subprocess.Popen([sys.executable, "-I", qk, "daemon", "up"], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=log_file, start_new_session=True,
                                 close_fds=True)
    return _wait_started(home, cfg, child)


def _wait_started(home, cfg, child):
    """Waits while the start goes on: its process alive (ours, or the one holding the lock when
    another start won); gives up after START_LIMIT and then stops what it started. Without a
    child of ours, returns None when the lock turns out free with no daemon behind it."""
    waited_for_own = child is not None
    limit = float(os.environ.get("VORN_TEST_DAEMON_START_LIMIT") or START_LIMIT)  # tests shorten it
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        pid = read_pid(home)
        if pid and (child is None or pid == child.pid) and alive(pid) and healthy(home, cfg):
            print(f"daemon started (pid {pid}): web port {cfg.web_port}, key-value port {cfg.kv_port}")
            return 0
        if child is not None and child.poll() is not None:
            if state(home)[0]:
                # Another start won the race for the lock: its daemon is as good as ours.
                child = None
                continue
            reason = _failure(home)
            _err(f"daemon exited with status {child.returncode}{': ' + reason if reason else ''}; "
                 f"see {daemon.paths(home)['log']}")
            _print_log_tail(home)
            return 1
        if child is None and not state(home)[0]:
            if not waited_for_own:
                return None  # the lock is free and no daemon answered: the caller starts one
            # the start another qk began has ended without a daemon
            _err(f"the daemon another start began has stopped; see {daemon.paths(home)['log']}")
            _print_log_tail(home)
            return 1
        time.sleep(0.05)
    if child is not None and child.poll() is None:
        child.terminate()
        try:
            child.wait(START_STOP_GRACE)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
    _err(f"daemon did not answer within {limit:g}s and was stopped; see {daemon.paths(home)['log']}")
    return 1


def _failure(home, lines=50):
    """Why the daemon stopped, as its last "daemon failed" line in the log says, or None: the
    engine shows qk's first line only."""
    try:
        with open(daemon.paths(home)["log"], "rb") as f:
            f.seek(max(0, os.fstat(f.fileno()).st_size - (1 << 16)))
            tail = f.read().decode(errors="replace").splitlines()[-lines:]
    except OSError:
        return None
    for line in reversed(tail):
        at = line.find("daemon failed: ")
        if at >= 0:
            return line[at + len("daemon failed: "):]
    return None


def _print_log_tail(home, lines=5):
    try:
        with open(daemon.paths(home)["log"], errors="replace") as f:
            tail = f.read().splitlines()[-lines:]
    except OSError:
        return
    for line in tail:
        print(f"  {line}", file=sys.stderr)


def cmd_down(home):
    running, pid = state(home, create=False)
    if not running:
        try:
            os.unlink(daemon.paths(home)["pid"])
        except FileNotFoundError:
            pass
        print("daemon not running")
        return 0
    pid = pid or read_pid(home, "lock")
    if not pid:
        _err("the daemon is starting and has not written its pid yet; try again")
        return 1
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + STOP_TIMEOUT
    while time.monotonic() < deadline:
        if not state(home)[0]:
            print(f"daemon stopped (pid {pid})")
            return 0
        time.sleep(0.05)
    if alive(pid):
        os.kill(pid, signal.SIGKILL)
    _err(f"daemon {pid} did not stop within {STOP_TIMEOUT:g}s and was killed")
    return 1


def cmd_status(home, cfg):
    running, pid = state(home, create=False)
    if not running:
        print("daemon not running")
        return EXIT_NOT_RUNNING
    state_text = "running" if healthy(home, cfg) else "running, not answering"
    tls = " (TLS)" if "kv" in daemon.tls_roles(home, cfg) else ""
    print(f"daemon {state_text} (pid {pid}): web {_scheme(home, cfg)}://localhost:{cfg.web_port}, "
          f"key-value localhost:{cfg.kv_port}{tls}")
    return 0


def cmd_issue(home, cfg, out, address):
    if address is None:
        remote = [a for a in envhome.remote_addresses(cfg) if a.strip("[]") not in ("0.0.0.0", "::")]
        if not remote:
            _err(f"say which address other machines reach the services at (--address HOST): "
                 f"{os.path.join(home, 'daemon.yaml')} lists no such address in listen.extra_listen_addrs")
            return 2
        address = remote[0].strip("[]")
    if envhome.is_loopback(address):
        _err(f"{address} is a loopback address: other machines cannot reach the services there")
        return 2
    if os.path.exists(os.path.join(out, "collector", "tls", "tls.key")):
        _err(f"{out} already holds an identity; give an empty or new folder")
        return 1
    try:
        written = localid.issue(home, out, envhome.remote_client_env_text(cfg, address))
    except localid.IssueError as e:
        _err(str(e))
        return 1
    # Names only: the key is for the CI secret, not for a console log.
    print(f"issued a client identity of {os.path.join(home, localid.CA_FILE)} for the services at {address}:")
    for path in written:
        print(f"  {path}")
    print(f"on the CI machine: VORN_HOME={os.path.abspath(out)} (the folder as it is, from a CI secret)")
    if not envhome.remote_addresses(cfg):
        print(f"note: the daemon listens on the loopback only; add {address} to listen.extra_listen_addrs "
              f"in {os.path.join(home, 'daemon.yaml')} and restart it")
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(prog="qk", description="Controls the local services daemon.")
    sub = parser.add_subparsers(dest="group", required=True)
    d = sub.add_parser("daemon", help="the local daemon").add_subparsers(dest="action", required=True)
    up = d.add_parser("up", help="start the daemon")
    up.add_argument("--bg", action="store_true", help="run in the background; return once it answers")
    d.add_parser("down", help="stop the daemon")
    d.add_parser("status", help="tell whether the daemon runs")
    ident = sub.add_parser("identity", help="client identities for other machines").add_subparsers(
        dest="action", required=True)
    issue = ident.add_parser("issue", help="issue a client identity for a CI machine")
    issue.add_argument("--out", required=True, help="folder to write it to (made 0700)")
    issue.add_argument("--address", help="address the CI machines reach the services at")
    if not (sys.argv[1:] if argv is None else argv):
        parser.print_usage(sys.stderr)
        _err("say what to do: qk daemon up [--bg] | qk daemon down | qk daemon status | "
             "qk identity issue --out DIR")
        return 2
    args = parser.parse_args(argv)
    # Whatever qk and the daemon make in the home is the user's alone.
    os.umask(0o077)
    try:
        home = envhome.local_home()
        cfg = envhome.read_daemon_config(home)
        if args.group == "identity":
            return cmd_issue(home, cfg, args.out, args.address)
        if args.action == "up":
            return cmd_up(home, cfg, args.bg)
        if args.action == "down":
            return cmd_down(home)
        return cmd_status(home, cfg)
    except envhome.ConfigError as e:
        _err(str(e))
        return 1
    except OSError as e:
        # the home (or a file in it) cannot be made or read: one line, not a traceback
        where = e.filename or "the daemon's state folder"
        hint = ""
        if e.errno in (errno.EACCES, errno.EPERM, errno.EROFS, errno.ENOENT):
            hint = "; set HOME to a folder this user can write"
        _err(f"cannot use {where}: {e.strerror or e}{hint}")
        return 1
