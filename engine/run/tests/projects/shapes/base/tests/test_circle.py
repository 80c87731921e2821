from shapes import Circle


def test_area():
    assert Circle(1).area() == 3.14
