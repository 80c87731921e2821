"""Web service: health, environment description, notifications; TLS and signed requests."""

import json
import os
import socket
import ssl
import struct
import time
import urllib.parse
from pathlib import Path

import pytest

import certs
from svc_helpers import http
from vornsvc import kvproto
from vornsvc.kvproto import REQ_GET, REQ_PUT, KvItem, KvRequest

NOTIFY = {
    "recipients": [{"User": {"authority": "gh", "id": "1"}}, {"EmailOnly": {"email": "a@x.org"}}],
    "job_id": "j0307.12",
    "event": "finished",
    "message": {"text": "done", "blocks": [1, 2]},
}


def notify_log(daemon):
    path = os.path.join(daemon.home, "web", "notify.jsonl")
    if not os.path.exists(path):
        return []
    return [json.loads(line) for line in Path(path).read_text().splitlines()]


def test_health_and_environment_description(daemon):
    status, _, body = http("GET", f"{daemon.web}/health")
    assert status == 200
    for client in ("internal", "external", "docker"):
        status, _, body = http("GET", f"{daemon.web}/getEnvConfig?client={client}")
        assert status == 200
        assert json.loads(body) == {
            "typ": "local", "master_default_port": 40111,
            "web_addr": f"http://localhost:{daemon.web_port}", "kv_addr": f"localhost:{daemon.kv_port}",
            "db_addr": f"http://localhost:{daemon.web_port}/clickhouse", "use_web_tunnel": False,
            "insecure": True, "db_name": "", "is_remote": False, "multi_tenant": False, "access_version": 1,
        }
    for query in ("", "?client=mars", "?client=docker&x=1"):
        status, _, _ = http("GET", f"{daemon.web}/getEnvConfig{query}")
        assert status == (200 if "docker" in query else 400), query


def test_notifications_are_recorded(daemon):
    before = len(notify_log(daemon))
    status, _, _ = http("POST", f"{daemon.web}/api/collector/notifyUser", json.dumps(NOTIFY).encode(),
                        {"Content-Type": "application/json"})
    assert status == 200
    records = notify_log(daemon)[before:]
    assert [r["request"] for r in records] == [NOTIFY]
    assert records[0]["signer"] is None


@pytest.mark.parametrize("label,body", [
    ("not JSON", b"{"),
    ("not an object", b"[]"),
    ("unknown event", json.dumps({**NOTIFY, "event": "exploded"}).encode()),
    ("recipient of an unknown kind", json.dumps({**NOTIFY, "recipients": [{"Team": {"id": "x"}}]}).encode()),
    ("missing message", json.dumps({k: v for k, v in NOTIFY.items() if k != "message"}).encode()),
], ids=lambda v: v if isinstance(v, str) else None)
def test_malformed_notifications_are_refused(daemon, label, body):
    before = len(notify_log(daemon))
    status, _, _ = http("POST", f"{daemon.web}/api/collector/notifyUser", body)
    assert status == 400, label
    assert len(notify_log(daemon)) == before, label


@pytest.fixture(scope="module")
def pki():
    ca = certs.make_ca()
    return {
        "ca": ca,
        "web": certs.issue(ca, "talvek-web"),
        "kv": certs.issue(ca, "talvek-kv"),
        "ed": certs.issue(ca, "talvek-collector"),
        "p256": certs.issue(ca, "collector-p256", "p256"),
        "stranger": certs.issue(certs.make_ca("other-ca"), "talvek-collector"),
    }


@pytest.fixture(scope="module")
def tls_daemon(tmp_path_factory, pki):
    from svc_helpers import Daemon
    d = Daemon(tmp_path_factory.mktemp("tlshome"), secure=True)
    pki["web"].write(os.path.join(d.home, "web", "tls"), pki["ca"])
    pki["kv"].write(os.path.join(d.home, "kv", "tls"), pki["ca"])
    d.up()
    yield d
    d.cleanup()


def client_context(pki, who=None, tmp=None):
    ctx = ssl.create_default_context(cadata=pki["ca"].cert_pem().decode())
    ctx.check_hostname = False  # the server's certificate names talvek-web, we dial 127.0.0.1
    if who:
        crt, key = os.path.join(tmp, "c.crt"), os.path.join(tmp, "c.key")
        Path(crt).write_bytes(pki[who].cert_pem())
        Path(key).write_bytes(pki[who].key_pem())
        ctx.load_cert_chain(crt, key)
    return ctx


def test_tls_health_and_description_need_no_signature(tls_daemon, pki):
    ctx = client_context(pki)
    assert http("GET", f"{tls_daemon.web}/health", context=ctx)[0] == 200
    status, _, body = http("GET", f"{tls_daemon.web}/getEnvConfig?client=external", context=ctx)
    assert status == 200 and json.loads(body)["web_addr"] == f"https://localhost:{tls_daemon.web_port}"


def test_signed_requests(tls_daemon, pki):
    ctx = client_context(pki)
    path = "/api/collector/notifyUser"
    url = tls_daemon.web + path
    body = json.dumps(NOTIFY).encode()
    now = int(time.time())
    cases = [
        ("unsigned", {}, 401),
        ("Ed25519 signature", pki["ed"].headers("POST", path), 200),
        ("P-256 signature", pki["p256"].headers("POST", path), 200),
        ("signed for another path", pki["ed"].headers("POST", "/put"), 401),
        ("signed for another method", pki["ed"].headers("GET", path), 401),
        ("stale time", pki["ed"].headers("POST", path, t=now - 3600), 401),
        ("scheme code of another key type", pki["ed"].headers("POST", path, alg=1027), 401),
        ("certificate of an unknown authority", pki["stranger"].headers("POST", path), 401),
        ("certificate of one client, signature of another",
         {**pki["ed"].headers("POST", path), "x-vorn-auth": pki["p256"].headers("POST", path)["x-vorn-auth"]},
         401),
        ("malformed auth header", {**pki["ed"].headers("POST", path), "x-vorn-auth": "t=1"}, 401),
    ]
    before = len(notify_log(tls_daemon))
    for label, headers, want in cases:
        status, _, _ = http("POST", url, body, headers, context=ctx)
        assert status == want, label
    signers = [r["signer"] for r in notify_log(tls_daemon)[before:]]
    assert signers == ["talvek-collector", "collector-p256"]


def test_signature_covers_the_path_without_query(tls_daemon, pki):
    ctx = client_context(pki)
    q = urllib.parse.urlencode({"query": "SELECT 1 FORMAT TabSeparated"})
    status, _, body = http("POST", f"{tls_daemon.web}/clickhouse?{q}", b"",
                           pki["ed"].headers("POST", "/clickhouse"), context=ctx)
    assert (status, body) == (200, b"1\n")
    req = kvproto.encode_request(KvRequest(0, REQ_GET, 1, b"nothing"))
    assert http("POST", f"{tls_daemon.web}/get", req, context=ctx)[0] == 401
    status, _, body = http("POST", f"{tls_daemon.web}/get", req, pki["ed"].headers("POST", "/get"), context=ctx)
    assert status == 200 and kvproto.decode_response(body).item is None


def _kv_tls_exchange(port, ctx, req):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with ctx.wrap_socket(raw, server_hostname="talvek-kv") as s:
            s.sendall(kvproto.frame(kvproto.encode_request(req)))
            head = b""
            while len(head) < 4:
                chunk = s.recv(4 - len(head))
                if not chunk:
                    raise EOFError("closed")
                head += chunk
            (n,) = struct.unpack("<I", head)
            body = b""
            while len(body) < n:
                body += s.recv(n - len(body))
            return kvproto.decode_response(body)


def test_kv_over_tls_needs_a_client_certificate(tls_daemon, pki, tmp_path):
    ctx = client_context(pki, "ed", str(tmp_path))
    put = KvRequest(0, REQ_PUT, 1, b"k", KvItem(b"k", b"secure"))
    assert _kv_tls_exchange(tls_daemon.kv_port, ctx, put).err is None
    assert _kv_tls_exchange(tls_daemon.kv_port, ctx, KvRequest(0, REQ_GET, 1, b"k")).item.value == b"secure"
    with pytest.raises((ssl.SSLError, ConnectionError, EOFError)):
        _kv_tls_exchange(tls_daemon.kv_port, client_context(pki), KvRequest(0, REQ_GET, 1, b"k"))
    stranger = client_context(pki, "stranger", str(tmp_path))
    with pytest.raises((ssl.SSLError, ConnectionError, EOFError)):
        _kv_tls_exchange(tls_daemon.kv_port, stranger, KvRequest(0, REQ_GET, 1, b"k"))
