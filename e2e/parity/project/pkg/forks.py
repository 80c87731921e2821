"""Project code that runs in a forked child: before an exec, and in a pool's workers."""
import multiprocessing
import os
import sys


def total(n):
    return sum(range(n))


def fork_then_exec():
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.dup2(w, 1)
            total(3)  # first entered in the child
            os.execv(sys.executable, [sys.executable, "-c", "print('ok')"])
        finally:
            os._exit(99)
    os.close(w)
    with os.fdopen(r, "rb") as f:
        out = f.read()
    _, status = os.waitpid(pid, 0)
    return status, out


def pool_totals():
    with multiprocessing.get_context("fork").Pool(2) as pool:
        return pool.map(total, range(4))
