"""Another user of the same machine cannot break, read or steer someone's runs.

The sample's owner (this process, root in CI) runs the engine in a HOME that other users may
traverse, as a home directory usually is; the engine starts the local daemon, secured by
default. Then, as another uid (`setpriv` to nobody), with no credentials: reads of the files
under $HOME/.vorn, reads of jobs, spans and logs and a write of a selection setting on the web
port, reads and writes of baselines on the key-value port. All are refused, and the owner's
next run selects as before (nothing, with nothing changed). Skipped where the uid cannot be
changed (not root, or no setpriv).
"""

import json
import os
import shutil
import stat
import subprocess
import tempfile

import pytest

from test_sample import Job, describe

NOBODY = 65534
pytestmark = pytest.mark.skipif(os.geteuid() != 0 or shutil.which("setpriv") is None,
                                reason="needs root and setpriv to act as another user")

# Run as the other user: each attempt gives "refused: …" or "GOT: …" (what got through).
ATTACKER = r'''
import json, os, socket, ssl, struct, sys, urllib.error, urllib.parse, urllib.request
args = json.loads(sys.argv[1])
out = {}

def attempt(name, fn):
    try:
        out[name] = "GOT: " + repr(fn())[:200]
    except (OSError, ValueError, ssl.SSLError) as e:
        out[name] = f"refused: {type(e).__name__}: {e}"[:300]

def read_file(path):
    with open(path, "rb") as f:
        return f.read(64)

for path in args["files"]:
    attempt("read " + path, lambda p=path: read_file(p))
attempt("list .vorn", lambda: os.listdir(args["vorn"]))

insecure = ssl.create_default_context()
insecure.check_hostname = False
insecure.verify_mode = ssl.CERT_NONE

def web(method, path, body=None):
    for scheme, ctx in (("https", insecure), ("http", None)):
        req = urllib.request.Request(f"{scheme}://127.0.0.1:{args['web']}{path}", data=body, method=method)
        try:
            with urllib.request.urlopen(req, timeout=10, context=ctx) as r:
                return r.status, r.read()[:100]
        except urllib.error.HTTPError as e:
            if scheme == "https":
                raise OSError(f"HTTP {e.code}")
        except (urllib.error.URLError, ConnectionError, ssl.SSLError):
            continue
    raise OSError("no answer")

for table in ("job_status", "spans", "logs", "configs"):
    q = urllib.parse.urlencode({"query": f"SELECT * FROM {table} LIMIT 5"})
    attempt(f"web read {table}", lambda q=q: web("GET", f"/clickhouse?{q}"))
q = urllib.parse.urlencode({"query": "INSERT INTO configs (type, name) VALUES ('admin_config', 'steer')"})
attempt("web write configs", lambda: web("POST", f"/clickhouse?{q}", b""))
attempt("web kv get", lambda: web("POST", "/get", b"\x00" * 16))
attempt("web notify", lambda: web("POST", "/api/collector/notifyUser", b"{}"))

def kv_frame(sock):
    # A GetRequest frame would be read by a plain server; any answer at all counts as got.
    sock.sendall(struct.pack("<I", 8) + b"\x00" * 8)
    data = sock.recv(64)
    if not data:
        raise OSError("closed without an answer")
    return data

def kv_plain():
    with socket.create_connection(("127.0.0.1", args["kv"]), timeout=10) as s:
        return kv_frame(s)

def kv_tls():
    with socket.create_connection(("127.0.0.1", args["kv"]), timeout=10) as raw:
        with insecure.wrap_socket(raw) as s:
            return kv_frame(s)

attempt("kv plain", kv_plain)
attempt("kv tls without a client certificate", kv_tls)
print(json.dumps(out))
'''


def as_nobody(script, *args):
    r = subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "/usr/bin/python3",
                        "-c", script, *args], capture_output=True, text=True, timeout=60, cwd="/")
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def ports(home):
    text = open(os.path.join(home, ".vorn", "local.env", "daemon.yaml")).read()
    found = dict(line.strip().split(": ") for line in text.splitlines() if line.startswith("  "))
    return int(found["web_port"]), int(found["kv_port"])


@pytest.fixture(scope="module")
def owner():
    # World-traversable, like a home directory: only the modes under .vorn protect it.
    work = tempfile.mkdtemp(prefix="vorn-peers-")
    os.chmod(work, 0o755)
    job = Job("/usr/bin/python3", work)
    os.chmod(job.home, 0o755)
    try:
        job.first = job.full_run()
        yield job
    finally:
        job.down()
        shutil.rmtree(work, ignore_errors=True)


def test_files_under_vorn_are_the_owners_alone(owner):
    vorn = os.path.join(owner.home, ".vorn")
    paths, loose = [], []
    for dirpath, dirnames, filenames in os.walk(vorn):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            if stat.S_IMODE(os.lstat(p).st_mode) & 0o077:
                loose.append(p)
            if name in filenames:
                paths.append(p)
    assert stat.S_IMODE(os.stat(vorn).st_mode) == 0o700
    assert loose == []
    names = {os.path.relpath(p, vorn) for p in paths}
    for rel in ("local.env/kv/kv.sqlite3", "local.env/clickhouse/clickhouse.sqlite3", "local.env/web/web.log",
                "local.env/collector/tls/tls.key"):
        assert rel in names, rel
    got = as_nobody(ATTACKER, json.dumps({"files": paths, "vorn": vorn, "web": 1, "kv": 1}))
    through = {k: v for k, v in got.items() if k.startswith(("read ", "list ")) and v.startswith("GOT")}
    assert through == {}


def test_services_refuse_another_user_and_the_next_selection_is_unchanged(owner):
    rc, out, ran = owner.first
    assert rc == 0 and ran, describe(out, ran)
    web, kv = ports(owner.home)
    got = as_nobody(ATTACKER, json.dumps({"files": [], "vorn": "/nonexistent", "web": web, "kv": kv}))
    through = {k: v for k, v in got.items() if v.startswith("GOT")}
    assert through == {}, json.dumps(got, indent=1)
    # The web port answered, with a refusal, for each request the owner's clients make signed.
    for name in ("web read job_status", "web read spans", "web read logs", "web write configs", "web kv get"):
        assert "HTTP 401" in got[name], got[name]
    rc, out, ran = owner.run()
    assert ran == {} and rc in (0, 5), describe(out, ran)


# A test of the owner's project that, while the run goes on, has another user send the master
# hellos that claim the live vassal's and a worker's keys: without the run's secret, with an
# empty one and with a wrong one. Each must be refused; the run must end as if nothing happened.
HIJACK_TEST = r'''
import os, re, subprocess, urllib.parse

ATTACK = """
import os, socket, struct, sys, time
host, port = sys.argv[1], int(sys.argv[2])
uuid = b"\\x10" + os.urandom(16)
def hello(key, secret):
    body = key + b"\\x00" + b"\\x00" + uuid + secret
    return struct.pack("<I", len(body)) + body
socks = []
for key in (b"\\x00\\x00", b"\\x01\\x01", b"\\x01\\x00"):
    for secret in (b"", b"\\x00", b"\\x20" + os.urandom(32)):
        s = socket.create_connection((host, port), timeout=5)
        s.sendall(hello(key, secret))
        socks.append(s)
time.sleep(1.0)
print(len(socks))
"""


def test_a_stranger_claims_the_run():
    bag = urllib.parse.unquote(os.environ.get("BAGGAGE", ""))
    m = (re.search(r"\[([0-9a-fA-F:]+)\]:(\d+)", bag) or re.search(r"(\d+\.\d+\.\d+\.\d+):(\d+)", bag))
    assert m, bag
    r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                        ATTACK, m.group(1), m.group(2)], capture_output=True, text=True, timeout=60, cwd="/")
    assert r.returncode == 0 and r.stdout.strip() == "9", r.stderr
'''


def test_another_user_cannot_take_over_a_run(owner):
    path = os.path.join(owner.repo, "tests", "test_hijack.py")
    with open(path, "w") as f:
        f.write(HIJACK_TEST)
    try:
        owner.git("add", "tests/test_hijack.py")
        owner.git("commit", "-qm", "a stranger's hellos")
        rc, out, ran = owner.run()
        assert rc == 0, describe(out, ran)
        assert ran.get("tests/test_hijack.py::test_a_stranger_claims_the_run") == "PASSED", describe(out, ran)
        assert "not finished" not in out, describe(out, ran)
    finally:
        os.remove(path)
        owner.git("commit", "-qam", "the stranger's test removed")


def test_the_owners_notification_reaches_the_secured_service(owner):
    # The engine's own clients present the home's identity; the job's notification among them.
    path = os.path.join(owner.home, ".vorn", "local.env", "web", "notify.jsonl")
    assert os.path.exists(path), "no notification reached the secured web service"
    with open(path) as f:
        assert f.read().strip(), "no notification reached the secured web service"
