import os
import time

import pytest


def test_before():
    pass


def test_hang():
    # the e2e test kills this process from outside, as a user ends a hung test
    with open(os.path.join(os.environ["HANG_MARKS"], f"hang-{os.getpid()}"), "w"):
        pass
    time.sleep(1000)


@pytest.mark.parametrize("n", range(4))
def test_after(n):
    pass
