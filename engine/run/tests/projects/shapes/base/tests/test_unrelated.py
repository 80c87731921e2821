def test_math():
    assert 1 + 1 == 2
