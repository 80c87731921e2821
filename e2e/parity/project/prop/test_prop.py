"""Property tests with hypothesis's deadline among ordinary tests: each example's call must take
what it takes under plain pytest, the first one in a worker included."""
import pytest
from hypothesis import given, settings, strategies as st

from pkg.util import double


@settings(deadline=400, max_examples=50)
@given(st.integers())
def test_double_is_sum(n):
    assert double(n) == n + n


@settings(deadline=400, max_examples=50)
@given(st.lists(st.integers(), max_size=20))
def test_double_each(xs):
    assert [double(x) for x in xs] == [x * 2 for x in xs]


@pytest.mark.parametrize("n", range(8))
def test_plain(n):
    assert double(n) // 2 == n
