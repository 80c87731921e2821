"""The daemon serving other machines: which addresses it listens on, the refusal to serve
anything but the loopback without TLS, and the client identities `qk identity issue` makes for
CI machines. (Other machines over a real network: e2e/test_team_ci.py.)"""

import os
import socket
import ssl
import stat
import urllib.parse
from pathlib import Path

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import serialization

import certs
from svc_helpers import http
from test_local_credentials import read_env_file
from test_web import _kv_tls_exchange
from vornsvc.kvproto import REQ_PUT, KvItem, KvRequest


def configure(d, listen="", insecure=False):
    with open(os.path.join(d.home, "daemon.yaml"), "w") as f:
        f.write(f"listen:\n  web_port: {d.web_port}\n  kv_port: {d.kv_port}\n{listen}")
        if insecure:
            f.write("insecure: true\n")


def answers(host, port):
    try:
        with socket.create_connection((host, port), timeout=2):
            return True
    except OSError:
        return False


@pytest.mark.parametrize("listen, insecure, refused", [
    ("  extra_listen_addrs: [10.1.2.3]\n", True, "10.1.2.3"),
    ("  extra_listen_addrs: ['0.0.0.0']\n", True, "0.0.0.0"),
    ("  extra_listen_addrs: ['127.0.0.2']\n", True, None),
    ("  listen_on_docker_bridge: true\n  docker_bridge_addr: 192.0.2.77\n", False, None),
    ("  listen_on_docker_bridge: true\n  docker_bridge_addr: 192.0.2.77\n", True, None),
], ids=["remote-insecure", "any-insecure", "loopback-insecure", "absent-bridge", "bridge-insecure"])
def test_addresses_off_the_loopback_need_tls(make_daemon, listen, insecure, refused):
    d = make_daemon(secure=not insecure)
    configure(d, listen, insecure)
    r = d.qk("daemon", "up", "--bg")
    if refused:
        assert r.returncode == 1 and refused in r.stderr and "TLS" in r.stderr, r.stdout + r.stderr
        assert d.pid() is None
        return
    assert r.returncode == 0, r.stdout + r.stderr + d.log()
    if "127.0.0.2" in listen:
        assert answers("127.0.0.2", d.web_port) and answers("127.0.0.2", d.kv_port), d.log()
    if "docker" in listen:
        # skipped, with the reason in the log: the address is not on this host, or no TLS
        expect = "not on this host" if not insecure else "have no TLS"
        assert expect in d.log() and "192.0.2.77" in d.log(), d.log()


@pytest.fixture
def issued(make_daemon, tmp_path):
    d = make_daemon(secure=True)
    configure(d, "  extra_listen_addrs: ['127.0.0.3']\n")
    d.up()
    # issued for an address of another machine's (which this host lacks, so not listened on here)
    configure(d, "  extra_listen_addrs: ['127.0.0.3', 198.51.100.7]\n")
    out = tmp_path / "ci-secret"
    r = d.qk("identity", "issue", "--out", str(out))
    assert r.returncode == 0, r.stdout + r.stderr
    return d, out, r.stdout + r.stderr


def test_issued_identity_is_a_home_for_vorn_home(issued):
    d, out, console = issued
    assert "PRIVATE KEY" not in console and "CERTIFICATE" not in console, console
    # the first address of another machine's, not the loopback one
    assert read_env_file(out / "services-client.env") == {
        "ENV_TYPE": "compose", "WEB_ADDR": f"https://198.51.100.7:{d.web_port}", "KV_ADDR": f"198.51.100.7:{d.kv_port}",
        "CLICKHOUSE_HTTPS_ADDR": f"https://198.51.100.7:{d.web_port}/clickhouse", "IS_REMOTE": "true"}
    modes = {p.relative_to(out).as_posix(): stat.S_IMODE(p.stat().st_mode) for p in out.rglob("*")}
    assert modes == {"services-client.env": 0o600, "collector": 0o700, "collector/tls": 0o700,
                     "collector/tls/ca.crt": 0o600, "collector/tls/tls.crt": 0o600, "collector/tls/tls.key": 0o600}
    mine = (Path(d.home, "collector", "tls", "tls.crt").read_bytes())
    assert (out / "collector" / "tls" / "tls.crt").read_bytes() != mine, "a new identity, not the home's own"


def test_issued_identity_opens_the_services(issued):
    d, out, _ = issued
    tls = out / "collector" / "tls"
    key = serialization.load_pem_private_key((tls / "tls.key").read_bytes(), None)
    ident = certs.Identity(key, x509.load_pem_x509_certificate((tls / "tls.crt").read_bytes()))
    ctx = ssl.create_default_context(cafile=str(tls / "ca.crt"))
    ctx.check_hostname = False
    ctx.load_cert_chain(str(tls / "tls.crt"), str(tls / "tls.key"))
    q = urllib.parse.urlencode({"query": "SELECT 1"})
    status, _, body = http("POST", f"https://127.0.0.3:{d.web_port}/clickhouse?{q}", b"",
                           ident.headers("POST", "/clickhouse"), context=ctx)
    assert (status, body) == (200, b"1\n")
    put = KvRequest(0, REQ_PUT, 1, b"k", KvItem(b"k", b"v"))
    assert _kv_tls_exchange(d.kv_port, ctx, put).err is None


def test_issue_refusals(make_daemon, tmp_path):
    d = make_daemon(secure=True)
    d.up()
    # no address of another machine's to name
    r = d.qk("identity", "issue", "--out", str(tmp_path / "a"))
    assert r.returncode == 2 and "--address" in r.stderr, r.stderr
    r = d.qk("identity", "issue", "--out", str(tmp_path / "a"), "--address", "127.0.0.1")
    assert r.returncode == 2 and "loopback" in r.stderr, r.stderr
    # an authority made before its key was kept cannot issue, and says what to do
    os.unlink(os.path.join(d.home, "ca.key"))
    r = d.qk("identity", "issue", "--out", str(tmp_path / "b"), "--address", "192.0.2.1")
    assert r.returncode == 1 and "kept no key" in r.stderr and "collector/tls" in r.stderr, r.stderr
    assert not (tmp_path / "b").exists()
