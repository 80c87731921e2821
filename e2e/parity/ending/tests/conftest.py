"""A conftest that registers an exit handler and keeps an object whose teardown is slow: the
run's process runs the handler, as plain pytest's does, and ends without the interpreter's
teardown, which frees every object one by one. With FAIL_AT_FINISH set, its session end
raises: pytest's traceback and status stand."""
import atexit
import os
import time


def said_at_exit():
    print("conftest: at exit")


atexit.register(said_at_exit)


class SlowTeardown:
    """Stands in for a large heap that the interpreter's teardown would free page by page."""

    def __del__(self, sleep=time.sleep, seconds=float(os.environ.get("TEARDOWN_S", "0"))):
        sleep(seconds)


KEPT = SlowTeardown()


def pytest_sessionfinish(session):
    if os.environ.get("FAIL_AT_FINISH"):
        raise RuntimeError("conftest: failed at the session's end")
