def test_math_sum():
    assert 1 + 1 == 2
