import os
import time

import pytest


def test_fails():
    assert False


@pytest.mark.parametrize("n", range(12))
def test_after(n):
    # each test that ran leaves a mark: -x must stop the tests queued behind the failure
    time.sleep(0.5)
    open(os.path.join(os.environ["STOP_MARKS"], str(n)), "w").close()
