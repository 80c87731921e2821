import pytest

from shapes import REGISTRY, make

NAMES = sorted(REGISTRY)


@pytest.mark.parametrize("name", NAMES)
def test_make(name):
    assert make(name, 1).area() > 0


def test_names():
    assert NAMES == ["circle", "square"]
