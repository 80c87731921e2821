from kit.days import Kind, Style, Weekdays, line_end, render


def test_index():
    assert Weekdays().index("TU") == 1


def test_days():
    assert Weekdays.days() == ["MO", "TU", "WE"]


def test_label():
    assert Weekdays().label() == "token:3"


def test_line_end():
    assert line_end(Kind.CR) == "\r" and line_end(13) == "\r"


def test_render_default():
    assert render("x") == "plain:x"


def test_render_bold():
    assert render("x", Style(bold=True)) == "*x*"
