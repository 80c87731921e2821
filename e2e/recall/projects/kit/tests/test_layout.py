from kit.layout import pad


def test_pad():
    assert pad("ab", 4) == "ab  "
