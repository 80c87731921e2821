import pytest

from pkg.forks import fork_then_exec, pool_totals

# (3.12 warns of a fork in a process with threads, as the engine's worker is)
pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")


def test_fork_then_exec():
    assert fork_then_exec() == (0, b"ok\n")


def test_pool_of_forks():
    assert pool_totals() == [0, 0, 1, 3]
