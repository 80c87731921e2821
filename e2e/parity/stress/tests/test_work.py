import os

import pytest


def kill_own_worker_once(name):
    """The first time under the engine (its worker has the console descriptor), the worker
    dies with the test: the engine runs it again on a new worker."""
    mark = os.environ.get("KILL_MARK")
    if mark and "VORN_CONSOLE_FD" in os.environ and not os.path.exists(mark + name):
        with open(mark + name, "w"):
            pass
        os.kill(os.getpid(), 9)


@pytest.mark.parametrize("n", range(6))
def test_work(n):
    assert n * 2 == n + n


def test_killed_once():
    kill_own_worker_once("work")


@pytest.mark.parametrize("n", range(5))
def test_more_work(n):
    assert n >= 0
