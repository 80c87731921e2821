import pytest

pytest.importorskip("no_such_optional_dependency")


def test_with_the_dependency():
    pass
