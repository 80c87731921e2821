def test_before():
    pass


def test_interrupt():
    raise KeyboardInterrupt


def test_after():
    pass
