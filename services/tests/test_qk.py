"""`qk daemon up --bg | down | status`: start, stop, restart with kept data, failures."""

import os
import signal
import socket
import time
import urllib.parse
from pathlib import Path

import pytest

from svc_helpers import alive, http
from test_kv import Conn
from vornsvc import envhome
from vornsvc.kvproto import RESP_GET


def wait_gone(pid, timeout=5):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and alive(pid):
        time.sleep(0.05)
    return not alive(pid)


def test_up_down_restart_keeps_entries(make_daemon):
    d = make_daemon()
    r = d.up()
    pid = d.pid()
    assert pid and alive(pid), r.stdout
    assert d.qk("daemon", "status").returncode == 0

    c = Conn(d.kv_port)
    assert c.put(1, b"job", b"graph").err is None
    c.close()
    q = urllib.parse.urlencode({"query": "INSERT INTO configs (type, name) VALUES ('admin_config', 'kept')"})
    assert http("POST", f"{d.web}/clickhouse?{q}", b"")[0] == 200

    again = d.qk("daemon", "up", "--bg")
    assert again.returncode == 0 and "already running" in again.stdout
    assert d.pid() == pid
    # The engine removes the pid file before it runs `qk` when it finds no live pid.
    os.unlink(os.path.join(d.home, "daemon.pid"))
    again = d.qk("daemon", "up", "--bg")
    assert again.returncode == 0 and "already running" in again.stdout
    assert d.pid() == pid

    down = d.down()
    assert down.returncode == 0, down.stderr
    assert wait_gone(pid)
    assert d.pid() is None
    st = d.qk("daemon", "status")
    assert st.returncode == 3 and "not running" in st.stdout
    assert d.down().returncode == 0  # stopping a stopped daemon is fine

    d.up()
    assert d.pid() != pid
    c = Conn(d.kv_port)
    resp = c.get(1, b"job")
    c.close()
    assert resp.type == RESP_GET and resp.item.value == b"graph"
    q = urllib.parse.urlencode({"query": "SELECT name FROM configs WHERE type = 'admin_config'"})
    assert http("GET", f"{d.web}/clickhouse?{q}")[2] == b"kept\n"


def test_recovers_from_a_killed_daemon_and_a_stale_pid_file(make_daemon):
    d = make_daemon()
    d.up()
    pid = d.pid()
    os.kill(pid, signal.SIGKILL)
    assert wait_gone(pid)
    assert d.pid() == pid  # left behind
    assert d.qk("daemon", "status").returncode == 3
    d.up()
    assert d.pid() not in (None, pid)


def test_writes_the_client_env_file_once(make_daemon):
    d = make_daemon()
    d.up()
    path = os.path.join(d.home, "services-client.env")
    lines = Path(path).read_text().splitlines()
    assert lines == ["ENV_TYPE=local", f"WEB_ADDR=http://localhost:{d.web_port}",
                     f"KV_ADDR=localhost:{d.kv_port}",
                     f"CLICKHOUSE_HTTPS_ADDR=http://localhost:{d.web_port}/clickhouse"]
    d.down()
    Path(path).write_text("ENV_TYPE=local\nWEB_ADDR=mine\nKV_ADDR=mine\n")
    d.up()
    assert Path(path).read_text() == "ENV_TYPE=local\nWEB_ADDR=mine\nKV_ADDR=mine\n"


def test_port_in_use_fails_the_start(make_daemon):
    d = make_daemon()
    with socket.socket() as blocker:
        blocker.bind(("127.0.0.1", d.kv_port))
        blocker.listen()
        r = d.qk("daemon", "up", "--bg")
    assert r.returncode == 1
    assert "web.log" in r.stderr
    assert "cannot listen" in d.log()
    assert d.qk("daemon", "status").returncode == 3


@pytest.mark.parametrize("label,text,error", [
    ("empty file", "", "missing field `listen`"),
    ("no listen key", "web_port: 30000\n", "missing field `listen`"),
    ("duplicate key", "listen:\n  web_port: 30000\n  web_port: 30001\n", "duplicate field `web_port`"),
    ("port out of range", "listen:\n  kv_port: 70000\n", "integer `70000`, expected u16"),
    ("port not a number", "listen:\n  web_port: web\n", "expected unsigned integer, got 'web'"),
], ids=lambda v: v if isinstance(v, str) and len(v) < 20 else None)
def test_bad_daemon_yaml_is_reported(make_daemon, label, text, error):
    d = make_daemon()
    Path(d.home, "daemon.yaml").write_text(text)
    r = d.qk("daemon", "up", "--bg")
    assert r.returncode == 1, label
    assert error in r.stderr, label
    assert d.pid() is None


@pytest.mark.parametrize("label,text,ports", [
    ("missing file", None, (29111, 29119)),
    ("listen without value", "listen:\n", (29111, 29119)),
    ("web port only", "listen:\n  web_port: 30000\n", (30000, 29119)),
    ("other keys kept aside", "listen:\n  docker_bridge_addr: 1.2.3.4\n  kv_port: 30001\nextra: 1\n",
     (29111, 30001)),
], ids=lambda v: v if isinstance(v, str) and len(v) < 25 else None)
def test_daemon_yaml_defaults(tmp_path, label, text, ports):
    if text is not None:
        (tmp_path / "daemon.yaml").write_text(text)
    cfg = envhome.read_daemon_config(str(tmp_path))
    assert (cfg.web_port, cfg.kv_port) == ports, label


def as_user(user):
    """preexec_fn that drops to `user` (tests that need another user run as root)."""
    import pwd

    entry = pwd.getpwnam(user)

    def drop():
        os.setgroups([])
        os.setgid(entry.pw_gid)
        os.setuid(entry.pw_uid)
    return drop


# (case, how the home is made for user nobody): each start and status says, in one line naming
# the path and the cause, what is wrong; no traceback, no folder made, no daemon left behind
HOME_FAULTS = [
    ("home that cannot be made", lambda tmp: ("/nonexistent/home", None)),
    ("home of another user", lambda tmp: (str(tmp), "another")),
    ("read-only state folder", lambda tmp: (str(tmp), "read-only")),
]


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run qk as another user")
@pytest.mark.parametrize("case,make", HOME_FAULTS, ids=[c[0] for c in HOME_FAULTS])
def test_home_faults_are_one_line(tmp_path, case, make):
    import pwd
    import subprocess

    from svc_helpers import QK

    import tempfile

    # under /tmp itself: pytest's own temporary folders are closed to other users
    base = tempfile.mkdtemp(dir="/tmp")
    os.chmod(base, 0o755)
    home, kind = make(Path(base) / "home")
    nobody = pwd.getpwnam("nobody")
    if kind is not None:
        state = os.path.join(home, ".vorn", "local.env")
        os.makedirs(state)
        Path(state, "daemon.yaml").write_text("listen:\n  web_port: 1\n  kv_port: 2\n")
        for d in (home, os.path.join(home, ".vorn"), state):
            os.chmod(d, 0o755)
        if kind == "read-only":
            for d in (home, os.path.join(home, ".vorn"), state):
                os.chown(d, nobody.pw_uid, nobody.pw_gid)
            os.chmod(state, 0o500)
        else:
            os.chmod(os.path.join(state, "daemon.yaml"), 0o600)  # root's, not readable by nobody
    env = {"HOME": home, "PATH": "/usr/bin:/bin"}
    for args, status in ((("daemon", "up", "--bg"), 1), (("daemon", "status"), None)):
        r = subprocess.run([QK, *args], env=env, capture_output=True, text=True, timeout=60,
                           stdin=subprocess.DEVNULL, preexec_fn=as_user("nobody"))
        out = r.stdout + r.stderr
        assert "Traceback" not in out, (case, args, out)
        if status is not None:
            assert r.returncode == status, (case, args, out)
            lines = [line for line in r.stderr.splitlines() if line.startswith("qk:")]
            assert len(lines) == 1 and (home in lines[0] or "/nonexistent" in lines[0]), (case, args, out)
        else:
            assert r.returncode in (1, 3), (case, args, out)
    assert not os.path.exists("/nonexistent"), "status made the home"
    import shutil

    shutil.rmtree(base, ignore_errors=True)


def test_a_slow_start_is_waited_for(make_daemon):
    """A loaded machine may take far longer than a quiet one to start the daemon: the start is
    waited for while its process lives, not given up after a fixed few seconds."""
    d = make_daemon()
    d.env["VORN_TEST_DAEMON_START_DELAY"] = "12"
    start = time.monotonic()
    r = d.up()
    assert time.monotonic() - start >= 12, r.stdout
    assert d.qk("daemon", "status").returncode == 0


def test_a_start_given_up_is_stopped(make_daemon):
    d = make_daemon()
    d.env["VORN_TEST_DAEMON_START_DELAY"] = "60"
    d.env["VORN_TEST_DAEMON_START_LIMIT"] = "2"
    r = d.qk("daemon", "up", "--bg")
    assert r.returncode == 1 and "did not answer within 2s and was stopped" in r.stderr, r.stderr
    holder = None
    try:
        holder = int(Path(d.home, "daemon.lock").read_text().strip() or 0)
    except (OSError, ValueError):
        pass
    assert not holder or wait_gone(holder), "the daemon given up is still running"
