from helper import freeze


def test_freeze():
    assert freeze() == 0
