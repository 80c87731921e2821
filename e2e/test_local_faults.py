"""Damaged local state under $HOME: each fault is repaired as the stores are, or stops the run
with pytest's usage error (exit status 4) in one line that names the file and what to do,
never a traceback or a wait that ends in a message about something else.

One job of the sample in a HOME of its own: a first run makes the state (the daemon, its
stores and the credentials); each row stops the daemon, damages one thing, runs again and
puts the state back.
"""

import os
import shutil
import socket
import subprocess

import pytest

from test_sample import QK, Job, describe, processes_with, stop_daemon
import vorn_runs


def local(job):
    return os.path.join(job.home, ".vorn", "local.env")


def truncate(path):
    with open(path, "r+b") as f:
        f.truncate(3000)
    for suffix in ("-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)


def write(text):
    def damage(path):
        with open(path, "wb") as f:
            f.write(text)
    return damage


def flip_pem_byte(path):
    """One byte of the certificate's base64 body made a character base64 has not."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    body = data.index(b"\n") + 1
    data[body + 40] = ord("!")
    with open(path, "wb") as f:
        f.write(data)


def take_web_port(path):
    """Another program on the daemon's web port (another HOME's daemon on the defaults)."""
    with open(path) as f:
        port = int(f.read().split("web_port:")[1].split()[0])
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen()
    return s.close


# (id, file under local.env, damage (may return what undoes it), what the one line must say
# ("{local}" is local.env), or None when the fault is repaired)
FAULTS = [
    ("truncated-database", "clickhouse/clickhouse.sqlite3", truncate, None),
    ("truncated-kv-store", "kv/kv.sqlite3", truncate, None),
    ("garbage-client-env", "services-client.env", write(b"not\x01an env file\n"),
     ("{local}/services-client.env", "qk daemon down")),
    ("empty-client-key", "collector/tls/tls.key", write(b""), ("{local}/collector/tls", "qk daemon down")),
    ("web-port-taken", "daemon.yaml", take_web_port, ("cannot listen on 127.0.0.1 port", "{local}/web/web.log")),
    ("flipped-ca-cert", "web/tls/ca.crt", flip_pem_byte, ("{local}/web/tls/ca.crt",)),
]


@pytest.fixture(scope="module")
def job(tmp_path_factory):
    job = Job("/usr/bin/python3", str(tmp_path_factory.mktemp("faults")))
    try:
        rc, out, ran = job.full_run()
        assert rc == 0, describe(out, ran)
        yield job
    finally:
        job.down()


def error_lines(out):
    return [line for line in vorn_runs.ANSI.sub("", out).splitlines() if line.startswith("ERROR: ")]


def assert_usage_error(rc, out, *named):
    lines = error_lines(out)
    assert rc == 4 and len(lines) == 1 and "Traceback" not in out, out[-4000:]
    for text in named:
        assert text in lines[0], lines[0]


@pytest.mark.parametrize("rel,damage,named", [f[1:] for f in FAULTS], ids=[f[0] for f in FAULTS])
def test_damaged_state(job, rel, damage, named):
    path = os.path.join(local(job), rel)
    saved = path + ".saved"
    job.down()
    shutil.copyfile(path, saved)
    undo = None
    try:
        undo = damage(path)
        if named is None:
            rc, out, ran = job.run()
            assert rc == 0 and not error_lines(out), describe(out, ran)
            folder = os.path.dirname(path)
            assert any(n.startswith(os.path.basename(path) + ".corrupt-") for n in os.listdir(folder))
            with open(os.path.join(local(job), "web", "web.log"), errors="replace") as f:
                assert "is damaged" in f.read()
            # the console says which store was set aside and why every test runs
            said = [line for line in vorn_runs.ANSI.sub("", out).splitlines() if "set it aside as" in line]
            assert len(said) == 1 and path in said[0] and "every test runs" in said[0], out[-4000:]
            assert set(ran) == job.collected, describe(out, ran)
        else:
            said = [text.format(local=local(job)) for text in named]
            # a daemon that could not start leaves nothing running; one that serves is left to
            # the `qk daemon down` the line asks for
            started = "qk daemon down" in named
            for args in (("--vorn", "--vorn-skip-redundant", "-rA"), ("--vorn", "-rA")):
                rc, out = job.pytest(*args)
                assert_usage_error(rc, out, *said)
                if not started:
                    left = processes_with(b"HOME=" + job.home.encode())
                    assert left == [], [open(f"/proc/{p}/cmdline").read() for p in left]
    finally:
        if undo is not None:
            undo()
        job.down()
        os.replace(saved, path)
    rc, out, ran = job.run()
    assert rc == 0, describe(out, ran)


def test_relative_home_is_refused(job):
    # Free ports in the place a relative HOME would name, so that a regression cannot reach the
    # shared default ports; the run must not start a daemon there nor write anything.
    rel_home = os.path.join(job.repo, "relhome")
    vorn_runs.write_daemon_yaml(rel_home)
    before = sorted(os.listdir(os.path.join(rel_home, ".vorn", "local.env")))
    env = dict(job.env, HOME="relhome")
    try:
        r = subprocess.run([os.path.join(job.venv, "bin", "python"), "-m", "pytest", "--vorn", "-p", "no:cacheprovider"],
                           cwd=job.repo, env=env, capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
        assert_usage_error(r.returncode, r.stdout + r.stderr, "HOME is not an absolute path (relhome)")
        assert sorted(os.listdir(os.path.join(rel_home, ".vorn", "local.env"))) == before
        assert processes_with(b"HOME=relhome") == []
        r = subprocess.run([QK, "daemon", "up", "--bg"], cwd=job.repo, env=env, capture_output=True, text=True,
                           timeout=60)
        assert r.returncode == 1 and "HOME is not an absolute path (relhome)" in r.stderr, r.stderr
    finally:
        stop_daemon(dict(job.env, HOME=rel_home), rel_home)
        for pid in processes_with(b"HOME=relhome"):
            os.kill(pid, 9)
        shutil.rmtree(rel_home, ignore_errors=True)


def test_full_disk_is_one_usage_error(job, tmp_path):
    """The stores' disk full: the run stops with pytest's usage error naming the cause and the
    way on (exit 4, no traceback), in either mode; with space again the next run works."""
    if os.geteuid() != 0:
        pytest.skip("needs root to mount a small file system")
    disk = tmp_path / "disk"
    disk.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=24m", "tmpfs", str(disk)]).returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    home = str(disk / "home")
    env = dict(job.env, HOME=home)
    try:
        vorn_runs.write_daemon_yaml(home)
        python = os.path.join(job.venv, "bin", "python")

        def run(*args):
            r = subprocess.run([python, "-m", "pytest", "--vorn", *args, "-p", "no:cacheprovider"], cwd=job.repo,
                               env=env, capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
            return r.returncode, r.stdout + r.stderr

        rc, out = run()
        assert rc == 0, out[-3000:]
        filler = disk / "filler"
        subprocess.run(["dd", "if=/dev/zero", f"of={filler}", "bs=1M", "count=64"], capture_output=True)
        for args in ((), ("--vorn-skip-redundant",)):
            rc, out = run(*args)
            assert_usage_error(rc, out, "database or disk is full", "--vorn-offline")
        filler.unlink()
        rc, out = run("--vorn-skip-redundant")
        assert rc == 0, out[-3000:]
    finally:
        stop_daemon(env, home)
        subprocess.run(["umount", "-l", str(disk)])


# (case, how the HOME of user nobody is made): `pytest --vorn` stops with pytest's usage error
# in one line naming the path, no traceback, no daemon left running
HOME_FAULTS = [
    ("unwritable home", "missing"),
    ("home of another user", "another"),
    ("read-only state folder", "read-only"),
]


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run as another user")
@pytest.mark.parametrize("case,kind", HOME_FAULTS, ids=[c[0] for c in HOME_FAULTS])
def test_home_faults_are_one_usage_error(job, case, kind):
    import pwd
    import tempfile

    nobody = pwd.getpwnam("nobody")
    base = tempfile.mkdtemp(dir="/tmp", prefix="vorn-home-fault-")  # pytest's folders are closed to others
    os.chmod(base, 0o755)
    try:
        repo = os.path.join(base, "shop")
        shutil.copytree(job.repo, repo, symlinks=True)
        for root, dirs, files in os.walk(repo):
            for name in [root, *(os.path.join(root, n) for n in dirs + files)]:
                os.lchown(name, nobody.pw_uid, nobody.pw_gid)
        home = "/nonexistent/home" if kind == "missing" else os.path.join(base, "home")
        if kind != "missing":
            state = os.path.join(home, ".vorn", "local.env")
            vorn_runs.write_daemon_yaml(home)
            for d in (home, os.path.join(home, ".vorn"), state):
                os.chmod(d, 0o755)
            if kind == "read-only":
                for d in (home, os.path.join(home, ".vorn"), state):
                    os.chown(d, nobody.pw_uid, nobody.pw_gid)
                os.chmod(state, 0o500)
            else:
                os.chmod(os.path.join(state, "daemon.yaml"), 0o600)  # root's
        if subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "test", "-r",
                           os.path.join(job.venv, "bin", "python")]).returncode != 0:
            pytest.skip("the build's environment is not readable by another user here")

        def drop():
            os.setgroups([])
            os.setgid(nobody.pw_gid)
            os.setuid(nobody.pw_uid)

        env = dict(job.env, HOME=home, USER="nobody", LOGNAME="nobody")
        r = subprocess.run([os.path.join(job.venv, "bin", "python"), "-m", "pytest", "--vorn", "-p", "no:cacheprovider"],
                           cwd=repo, env=env, capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL,
                           preexec_fn=drop)
        assert_usage_error(r.returncode, r.stdout + r.stderr, home if kind != "missing" else "/nonexistent")
        assert processes_with(f"HOME={home}".encode()) == []
    finally:
        shutil.rmtree(base, ignore_errors=True)


def test_project_pythonpath_does_not_reach_the_daemon(job):
    """The project's PYTHONPATH holds a broken copy of a package the daemon's web library
    imports: the daemon starts and stops on its own packages, in either mode."""
    shadow = os.path.join(job.repo, "shadow", "multidict")
    os.makedirs(shadow)
    with open(os.path.join(shadow, "__init__.py"), "w") as f:
        f.write("def broken(:\n")
    saved = job.env.copy()
    job.env["PYTHONPATH"] = "shadow"
    try:
        for args in (("--vorn", "--vorn-skip-redundant", "-rA"), ("--vorn", "-rA")):
            job.down()
            rc, out = job.pytest(*args)
            assert rc == 0 and not error_lines(out) and "Traceback" not in out, out[-4000:]
            r = subprocess.run([QK, "daemon", "down"], cwd=job.repo, env=job.env, capture_output=True, text=True,
                               timeout=60)
            assert r.returncode == 0 and "Traceback" not in r.stdout + r.stderr, r.stdout + r.stderr
            assert stop_daemon(job.env, job.home) == []
    finally:
        job.env = saved
        shutil.rmtree(os.path.dirname(shadow))
