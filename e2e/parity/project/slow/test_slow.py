import time

import pytest


@pytest.mark.parametrize("n", range(24))
def test_slow(n):
    time.sleep(1)
