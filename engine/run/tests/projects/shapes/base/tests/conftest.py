import pytest

from shapes import Square


@pytest.fixture
def unit_square():
    return Square(1)
