"""The local environment is secured by default: `qk daemon up` makes the home's credentials,
every service refuses a client without them, and nothing in the home is readable by
another user. `insecure: true` in daemon.yaml is the explicit way back to plain ports."""

import json
import os
import sqlite3
import ssl
import stat
import subprocess
import urllib.parse
from pathlib import Path

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import serialization

import certs
from svc_helpers import QK, http
from test_web import NOTIFY, _kv_tls_exchange
from vornsvc import kvproto
from vornsvc.kvproto import REQ_GET, REQ_PUT, REQ_TRYPUT, KvItem, KvRequest
from vornsvc.kvstore import KvStore


def read_env_file(path):
    return dict(line.split("=", 1) for line in Path(path).read_text().splitlines() if "=" in line)


def collector(d):
    """The engine's identity in the home, as `certs.Identity` (signs like the engine)."""
    tls = Path(d.home, "collector", "tls")
    key = serialization.load_pem_private_key(Path(tls, "tls.key").read_bytes(), None)
    return certs.Identity(key, x509.load_pem_x509_certificate(Path(tls, "tls.crt").read_bytes()))


def server_context(d, client=True, check_name=True):
    """Trusts the home's authority; with `client`, presents the collector's certificate."""
    ctx = ssl.create_default_context(cafile=os.path.join(d.home, "ca.crt"))
    ctx.check_hostname = check_name
    if client:
        tls = os.path.join(d.home, "collector", "tls")
        ctx.load_cert_chain(os.path.join(tls, "tls.crt"), os.path.join(tls, "tls.key"))
    return ctx


@pytest.fixture(scope="module")
def secured(tmp_path_factory):
    from svc_helpers import Daemon
    d = Daemon(tmp_path_factory.mktemp("securehome"), secure=True)
    d.up()
    yield d
    d.cleanup()


def test_up_makes_the_credentials_and_a_secured_local_environment(secured):
    d = secured
    for rel in ("ca.crt", "collector/tls/tls.crt", "collector/tls/tls.key", "collector/tls/ca.crt",
                "web/tls/tls.crt", "web/tls/tls.key", "kv/tls/tls.crt", "kv/tls/tls.key"):
        assert os.path.isfile(os.path.join(d.home, rel)), rel
    env = read_env_file(os.path.join(d.home, "services-client.env"))
    assert env == {"ENV_TYPE": "local", "WEB_ADDR": f"https://localhost:{d.web_port}",
                   "KV_ADDR": f"localhost:{d.kv_port}",
                   "CLICKHOUSE_HTTPS_ADDR": f"https://localhost:{d.web_port}/clickhouse", "INSECURE": "false"}
    # The server's name is checked as the engine's web client checks it.
    status, _, body = http("GET", f"https://localhost:{d.web_port}/getEnvConfig?client=internal",
                           context=server_context(d, client=False))
    desc = json.loads(body)
    assert status == 200 and (desc["typ"], desc["insecure"], desc["web_addr"]) == \
        ("local", False, env["WEB_ADDR"])
    assert collector(d).cert.subject.rfc4514_string() == "CN=talvek-collector"


def test_a_second_start_keeps_the_credentials(secured):
    before = Path(secured.home, "collector", "tls", "tls.crt").read_bytes()
    assert secured.qk("daemon", "down").returncode == 0
    secured.up()
    assert Path(secured.home, "collector", "tls", "tls.crt").read_bytes() == before


@pytest.mark.parametrize("method,path,body", [
    ("POST", "/api/collector/notifyUser", json.dumps(NOTIFY).encode()),
    ("GET", "/clickhouse?" + urllib.parse.urlencode({"query": "SELECT name FROM configs"}), None),
    ("POST", "/clickhouse?" + urllib.parse.urlencode({"query": "INSERT INTO configs (type, name) VALUES "
                                                                "('admin_config', 'x')"}), b""),
    ("POST", "/get", kvproto.encode_request(KvRequest(0, REQ_GET, 1, b"k"))),
    ("POST", "/put", kvproto.encode_request(KvRequest(0, REQ_PUT, 1, b"k", KvItem(b"k", b"v")))),
    ("POST", "/tryput", kvproto.encode_request(KvRequest(0, REQ_TRYPUT, 1, b"k", KvItem(b"k", b"v"), b""))),
    ("GET", "/tunnel/listen/s1", None),
], ids=lambda v: v.split("?")[0] if isinstance(v, str) and v.startswith("/") else None)
def test_every_web_endpoint_refuses_a_request_without_credentials(secured, method, path, body, tmp_path):
    d = secured
    url = f"https://127.0.0.1:{d.web_port}{path}"
    # Unsigned, also from a client that holds the right certificate: 401.
    for ctx in (server_context(d, client=False), server_context(d)):
        assert http(method, url, body, context=ctx)[0] == 401, path
    # Signed by an identity of another authority: 401.
    stranger = certs.issue(certs.make_ca("other"), "talvek-collector")
    assert http(method, url, body, stranger.headers(method, path.split("?")[0]),
                context=server_context(d, client=False))[0] == 401, path
    # Plain HTTP gets no answer at all.
    with pytest.raises(OSError):
        http(method, f"http://127.0.0.1:{d.web_port}{path}", body)


def test_the_credentials_open_the_services(secured, tmp_path):
    d = secured
    ident = collector(d)
    q = urllib.parse.urlencode({"query": "SELECT 1"})
    status, _, body = http("POST", f"https://127.0.0.1:{d.web_port}/clickhouse?{q}", b"",
                           ident.headers("POST", "/clickhouse"), context=server_context(d))
    assert (status, body) == (200, b"1\n")
    put = KvRequest(0, REQ_PUT, 1, b"k", KvItem(b"k", b"v"))
    assert _kv_tls_exchange(d.kv_port, server_context(d, check_name=False), put).err is None


def test_the_key_value_port_refuses_a_client_without_the_identity(secured, tmp_path):
    d = secured
    get = KvRequest(0, REQ_GET, 1, b"k")
    with pytest.raises((ssl.SSLError, ConnectionError, EOFError)):
        _kv_tls_exchange(d.kv_port, server_context(d, client=False, check_name=False), get)
    other = certs.issue(certs.make_ca("other"), "talvek-collector")
    other.write(str(tmp_path / "other"))
    ctx = server_context(d, client=False, check_name=False)
    ctx.load_cert_chain(str(tmp_path / "other" / "tls.crt"), str(tmp_path / "other" / "tls.key"))
    with pytest.raises((ssl.SSLError, ConnectionError, EOFError)):
        _kv_tls_exchange(d.kv_port, ctx, get)


def _modes(root):
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            out[os.path.relpath(p, root)] = stat.S_IMODE(os.lstat(p).st_mode)
    return out


def test_files_in_the_home_are_the_users_alone_whatever_the_umask(make_daemon):
    d = make_daemon(secure=True)
    # Left by an earlier version under a 022 umask: world-readable.
    os.makedirs(os.path.join(d.home, "web"), mode=0o755)
    Path(d.home, "web", "web.log").write_text("old\n")
    os.chmod(os.path.join(d.home, "web", "web.log"), 0o644)
    os.chmod(d.home, 0o755)
    os.chmod(os.path.dirname(d.home), 0o755)
    r = subprocess.run([QK, "daemon", "up", "--bg"], env=d.env, capture_output=True, text=True, timeout=30,
                       umask=0o022)
    assert r.returncode == 0, r.stderr + d.log()
    ident = collector(d)
    status, _, _ = http("POST", f"https://127.0.0.1:{d.web_port}/api/collector/notifyUser",
                        json.dumps(NOTIFY).encode(), ident.headers("POST", "/api/collector/notifyUser"),
                        context=server_context(d))
    assert status == 200
    modes = _modes(os.path.dirname(d.home))
    for rel in ("local.env/web/notify.jsonl", "local.env/kv/kv.sqlite3", "local.env/clickhouse/clickhouse.sqlite3",
                "local.env/web/web.log", "local.env/daemon.pid", "local.env/collector/tls/tls.key"):
        assert rel in modes, rel
    wrong = {rel: oct(m) for rel, m in modes.items() if m & 0o077}
    assert wrong == {}
    assert stat.S_IMODE(os.stat(os.path.dirname(d.home)).st_mode) == 0o700


def test_insecure_is_an_explicit_opt_in(make_daemon):
    d = make_daemon()  # daemon.yaml says `insecure: true`
    d.up()
    assert not os.path.exists(os.path.join(d.home, "collector"))
    assert read_env_file(os.path.join(d.home, "services-client.env"))["ENV_TYPE"] == "local"
    assert http("GET", f"http://127.0.0.1:{d.web_port}/health")[0] == 200


def test_a_damaged_key_value_store_is_set_aside(make_daemon):
    d = make_daemon()
    os.makedirs(os.path.join(d.home, "kv"), exist_ok=True)
    Path(d.home, "kv", "kv.sqlite3").write_bytes(b"not a database, whatever it once was" * 200)
    d.up()
    put = kvproto.encode_request(KvRequest(0, REQ_PUT, 1, b"k", KvItem(b"k", b"fresh")))
    assert http("POST", f"{d.web}/put", put)[0] == 200
    status, _, body = http("POST", f"{d.web}/get", kvproto.encode_request(KvRequest(0, REQ_GET, 1, b"k")))
    assert status == 200 and kvproto.decode_response(body).item.value == b"fresh"
    aside = [n for n in os.listdir(os.path.join(d.home, "kv")) if n.startswith("kv.sqlite3.corrupt-")]
    assert aside and "is damaged" in d.log()


def test_a_store_damaged_while_open_starts_again(tmp_path):
    path = str(tmp_path / "kv.sqlite3")
    store = KvStore(path)
    for i in range(200):
        store.put(1, KvItem(b"k%d" % i, b"v" * 500))
    store.close()
    with sqlite3.connect(path) as db:
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    store = KvStore(path)
    with open(path, "r+b") as f:  # garble the table's pages under the open store
        f.seek(4096 * 2)
        f.write(b"\xff" * 4096 * 4)
    store.put(2, KvItem(b"after", b"x"))
    assert store.get(2, b"after").value == b"x"
    store.close()
    assert any(n.startswith("kv.sqlite3.corrupt-") for n in os.listdir(tmp_path))
