from pkg import clamp


def test_clamp():
    assert clamp(20) == 10
