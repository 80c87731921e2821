"""TLS mode: the daemon describes (and writes to the env file) a secured environment of
services on this machine, and a client that follows that description gets through."""

import json
import os
import shutil
import urllib.parse
from pathlib import Path

from svc_helpers import http
from test_web import _kv_tls_exchange, client_context, pki  # noqa: F401 (pki is a fixture)
from vornsvc.kvproto import REQ_GET, REQ_PUT, KvItem, KvRequest


def read_env_file(path):
    out = {}
    for line in Path(path).read_text().split("\n"):
        if "=" in line:
            k, _, v = line.partition("=")
            out[k.strip()] = v.strip()
    return out


def test_tls_mode_describes_a_secured_environment(make_daemon, pki, tmp_path):  # noqa: F811
    d = make_daemon()
    env_path = os.path.join(d.home, "services-client.env")
    d.up()
    assert read_env_file(env_path)["ENV_TYPE"] == "local"
    assert d.down().returncode == 0

    d.secure = True  # identities of the user's own: no insecure opt-in
    d.write_config()
    pki["web"].write(os.path.join(d.home, "web", "tls"), pki["ca"])
    pki["kv"].write(os.path.join(d.home, "kv", "tls"), pki["ca"])
    d.up()
    env = read_env_file(env_path)  # what the engine's clients read
    assert env == {"ENV_TYPE": "compose", "WEB_ADDR": f"https://localhost:{d.web_port}",
                   "KV_ADDR": f"localhost:{d.kv_port}",
                   "CLICKHOUSE_HTTPS_ADDR": f"https://localhost:{d.web_port}/clickhouse"}
    ctx = client_context(pki)
    status, _, body = http("GET", f"{env['WEB_ADDR']}/getEnvConfig?client=internal", context=ctx)
    desc = json.loads(body)
    assert status == 200 and (desc["typ"], desc["insecure"], desc["is_remote"]) == ("compose", False, False)
    assert desc["web_addr"] == env["WEB_ADDR"] and desc["db_addr"] == env["CLICKHOUSE_HTTPS_ADDR"]
    assert "https://" in d.qk("daemon", "status").stdout

    # A client of a secured environment signs its requests and speaks TLS to the key-value port.
    q = urllib.parse.urlencode({"query": "SELECT 1"})
    status, _, body = http("POST", f"{env['CLICKHOUSE_HTTPS_ADDR']}?{q}", b"",
                           pki["ed"].headers("POST", "/clickhouse"), context=ctx)
    assert (status, body) == (200, b"1\n")
    kv_ctx = client_context(pki, "ed", str(tmp_path))
    port = int(env["KV_ADDR"].rsplit(":", 1)[1])
    assert _kv_tls_exchange(port, kv_ctx, KvRequest(0, REQ_PUT, 1, b"k", KvItem(b"k", b"v"))).err is None
    assert _kv_tls_exchange(port, kv_ctx, KvRequest(0, REQ_GET, 1, b"k")).item.value == b"v"

    # Back without TLS, the file describes the local environment again.
    assert d.down().returncode == 0
    shutil.rmtree(os.path.join(d.home, "web", "tls"))
    shutil.rmtree(os.path.join(d.home, "kv", "tls"))
    d.secure = False
    d.write_config()
    d.up()
    assert read_env_file(env_path)["ENV_TYPE"] == "local"


def test_half_a_tls_setup_is_refused(make_daemon, pki):  # noqa: F811
    d = make_daemon(secure=True)
    pki["web"].write(os.path.join(d.home, "web", "tls"), pki["ca"])
    r = d.qk("daemon", "up", "--bg")
    assert r.returncode == 1 and "TLS mode needs both" in r.stderr
    assert d.pid() is None
