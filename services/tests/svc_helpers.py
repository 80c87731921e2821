"""Helpers of the service tests: free ports, daemons started with `qk`, HTTP calls."""

import os
import resource
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

SERVICES = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, SERVICES)
QK = os.path.join(SERVICES, "bin", "qk")


def free_port():
    """A port free on both loopback addresses right now."""
    for _ in range(50):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        try:
            with socket.socket(socket.AF_INET6) as s6:
                s6.bind(("::1", port))
        except OSError as e:
            if e.errno == 98:  # taken on ::1
                continue
        return port
    raise RuntimeError("no free port")


def alive(pid):
    """Whether pid runs; an exited daemon waiting for its new parent to reap it does not."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


class Daemon:
    """A daemon in its own HOME; `qk` is run as the engine runs it."""

    def __init__(self, root, env=None, nofile=None, secure=False):
        """env: extra environment of the daemon; nofile: its (soft, hard) descriptor limits;
        secure: the default local environment (credentials made by `qk`), else the insecure
        opt-in the tests of the services' protocols talk to in plain HTTP and TCP."""
        self.nofile = nofile
        self.secure = secure
        self.user_home = str(root)
        self.home = os.path.join(self.user_home, ".vorn", "local.env")
        os.makedirs(self.home, exist_ok=True)
        self.web_port = free_port()
        self.kv_port = free_port()
        self.write_config()
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("VORN_")}
        self.env["HOME"] = self.user_home
        self.env.update(env or {})

    def write_config(self):
        with open(os.path.join(self.home, "daemon.yaml"), "w") as f:
            f.write(f"listen:\n  web_port: {self.web_port}\n  kv_port: {self.kv_port}\n")
            if not self.secure:
                f.write("insecure: true\n")

    def qk(self, *args, timeout=30):
        return subprocess.run([QK, *args], env=self.env, capture_output=True, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL, preexec_fn=self._limit if self.nofile else None)

    def _limit(self):
        resource.setrlimit(resource.RLIMIT_NOFILE, self.nofile)

    def up(self):
        r = self.qk("daemon", "up", "--bg")
        assert r.returncode == 0, r.stdout + r.stderr + self.log()
        return r

    def down(self):
        return self.qk("daemon", "down")

    def pid(self):
        try:
            return int(Path(self.home, "daemon.pid").read_text().strip())
        except (OSError, ValueError):
            return None

    def log(self):
        try:
            return Path(self.home, "web", "web.log").read_text()
        except OSError:
            return ""

    @property
    def scheme(self):
        return "https" if os.path.exists(os.path.join(self.home, "web", "tls", "tls.crt")) else "http"

    @property
    def web(self):
        return f"{self.scheme}://127.0.0.1:{self.web_port}"

    def cleanup(self):
        pid = self.pid()
        try:
            self.down()
        except subprocess.TimeoutExpired:
            pass
        if pid:  # make sure nothing outlives the test, even after a failed `down`
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and alive(pid):
                time.sleep(0.05)
            if alive(pid):
                os.kill(pid, 9)


def http(method, url, body=None, headers=None, context=None):
    """Returns (status, headers, body) without raising on error statuses."""
    req = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=10, context=context) as resp:
            return resp.status, resp.headers, resp.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()
