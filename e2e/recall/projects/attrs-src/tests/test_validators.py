import attr
import pytest


@attr.s
class Guarded:
    n = attr.ib(validator=[attr.validators.instance_of(int), attr.validators.in_(range(10))])
    name = attr.ib(default=None, validator=attr.validators.optional(attr.validators.instance_of(str)))


def test_valid():
    assert Guarded(3).n == 3


def test_wrong_type():
    with pytest.raises(TypeError):
        Guarded("3")


def test_out_of_range():
    with pytest.raises(ValueError):
        Guarded(12)


def test_optional():
    assert Guarded(1, None).name is None
    with pytest.raises(TypeError):
        Guarded(1, 5)
