from kit.width import fits, width


def test_width_ascii():
    assert width("abc") == 3


def test_width_control():
    assert width("a\x01") == 1


def test_width_cursor():
    assert width("\x1b[3Cx") == 4


def test_fits():
    assert fits("a" * 80) and not fits("a" * 81)
