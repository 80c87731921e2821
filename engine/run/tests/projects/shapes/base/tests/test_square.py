from shapes import Square


def test_area():
    assert Square(3).area() == 9


def test_perimeter():
    assert Square(2).perimeter() == 8


def test_unit(unit_square):
    assert unit_square.area() == 1


def test_kind():
    assert Square.kind() == "4-gon"


def test_describe():
    assert Square(1).describe() == "Square with 4 sides in cm"
