"""Several `qk daemon up --bg` at once in a fresh home (two test sessions starting together):
every one succeeds and one daemon serves."""

import subprocess

from svc_helpers import QK, alive, http


def test_simultaneous_starts_all_succeed(make_daemon):
    d = make_daemon()
    procs = [subprocess.Popen([QK, "daemon", "up", "--bg"], env=d.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(8)]
    results = [(p.wait(timeout=60), *p.communicate()) for p in procs]
    assert [r[0] for r in results] == [0] * 8, results
    pid = d.pid()
    assert pid and alive(pid)
    mentioned = {int(out.split("pid ")[1].split(")")[0]) for _, out, _ in results}
    assert mentioned == {pid}, results
    assert http("GET", f"{d.web}/health")[0] == 200
    assert d.qk("daemon", "status").returncode == 0



def test_a_start_while_another_qk_probes_the_lock(make_daemon):
    """`qk` looks whether a daemon runs by taking its lock for an instant; a start that meets such
    a look (a loaded machine stretches it) must not take it for a daemon that has stopped."""
    import fcntl
    import os
    import threading

    d = make_daemon()
    fd = os.open(os.path.join(d.home, "daemon.lock"), os.O_RDWR | os.O_CREAT, 0o644)
    fcntl.flock(fd, fcntl.LOCK_EX)
    threading.Timer(1.0, os.close, (fd,)).start()
    r = d.qk("daemon", "up", "--bg")
    assert r.returncode == 0, r.stdout + r.stderr
    assert alive(d.pid())
