def test_b0(per_module):
    assert per_module == __name__


def test_b1(per_module):
    assert per_module == __name__


def test_b2(per_module):
    assert per_module == __name__


def test_b3(per_module):
    assert False


def test_b4(per_module):
    assert per_module == __name__


def test_b5(per_module):
    assert per_module == __name__
