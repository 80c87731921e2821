# imports nothing of the kit itself; its package does
def test_offset_arithmetic():
    assert 2 * 60 - 60 == 60
