import pytest
from test_work import kill_own_worker_once


def test_light():
    pass


def test_killed_once_too():
    kill_own_worker_once("load")


@pytest.mark.stress
@pytest.mark.parametrize("n", range(4))
def test_stress(n):
    pytest.fail("a stress test ran although addopts deselects them")


@pytest.mark.stress
class TestStress:
    def test_many(self):
        pytest.fail("a stress test ran although addopts deselects them")
