import pytest

from tally._util import PATTERN


@pytest.mark.parametrize("name", ["app", "app.db", "_private", "a1.b2.c3"])
def test_logger_names(name):
    assert PATTERN.match(name)


@pytest.mark.parametrize("name", ["App", "app.", ".app", "1app", "app-db"])
def test_not_logger_names(name):
    assert not PATTERN.match(name)
