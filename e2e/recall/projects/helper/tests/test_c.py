from helper import limit


def test_limit():
    assert limit() == 10
