import os
import time

import pytest


def test_before():
    pass


# its own time-out, so that the retry after the kill fails after 10 s rather than the 60 s a
# test without one gets
@pytest.mark.timeout(10)
def test_hang():
    # the e2e test kills this process from outside, as a user ends a hung test
    with open(os.path.join(os.environ["HANG_MARKS"], f"hang-{os.getpid()}"), "w"):
        pass
    time.sleep(1000)


@pytest.mark.parametrize("n", range(4))
def test_after(n):
    pass
