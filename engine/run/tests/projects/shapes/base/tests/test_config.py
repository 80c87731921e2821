from shapes import TIMEOUT, config, scale


def test_timeout():
    assert TIMEOUT == 5


def test_scale():
    assert scale(3) == 6


def test_scale_literal():
    assert config.scale(1, 3) == 3
