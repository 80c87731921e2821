from stash.scales import scaled


def test_scales_0():
    assert scaled(1) == 3


def test_scales_1():
    assert scaled(2) == 6


def test_scales_2():
    assert scaled(1) + scaled(2) == 9


def test_scales_3():
    assert scaled(1) == 3


def test_scales_4():
    assert scaled(2) % 3 == 0


def test_scales_5():
    assert scaled(1) * 2 == 6
