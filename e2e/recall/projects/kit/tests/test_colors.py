from kit.colors import Frame, Painter, mask, reset


def test_reset():
    assert reset() == "\x1b[0m"


def test_mask():
    assert mask("secret") == "'***'"


def test_paint():
    assert Painter().paint("x", "red") == "\x1b[31mx\x1b[0m"


def test_plain():
    assert Painter().plain(" x ") == "x"


def test_edge():
    assert Frame().edge("x") == "|x|"


def test_fill():
    assert Frame().fill(3) == "..."
