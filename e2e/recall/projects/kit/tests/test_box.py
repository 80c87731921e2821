from kit.box import Box


def test_area():
    assert Box(2, 3).area() == 6


def test_perimeter():
    assert Box(2, 3).perimeter() == 10


def test_build():
    assert (Box(1, 4).w, Box(1, 4).h) == (1, 4)
