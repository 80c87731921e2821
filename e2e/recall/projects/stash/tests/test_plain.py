from stash.plain import join


def test_plain_0():
    assert join("a", "b") == "a-b"


def test_plain_1():
    assert join("a") == "a"
