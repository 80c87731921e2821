def test_moved():
    assert sum([1, 2]) == 3
