def test_a00(per_module):
    assert per_module == __name__


def test_a01(per_module):
    assert per_module == __name__


def test_a02(per_module):
    assert per_module == __name__


def test_a03(per_module):
    assert per_module == __name__


def test_a04(per_module):
    assert per_module == __name__


def test_a05(per_module):
    assert per_module == __name__


def test_a06(per_module):
    assert per_module == __name__


def test_a07(per_module):
    assert per_module == __name__


def test_a08(per_module):
    assert per_module == __name__


def test_a09(per_module):
    assert per_module == __name__


def test_a10(per_module):
    assert per_module == __name__


def test_a11(per_module):
    assert per_module == __name__


def test_a12(per_module):
    assert per_module == __name__


def test_a13(per_module):
    assert per_module == __name__


def test_a14(per_module):
    assert per_module == __name__


def test_a15(per_module):
    assert per_module == __name__


def test_a16(per_module):
    assert per_module == __name__


def test_a17(per_module):
    assert per_module == __name__


def test_a18(per_module):
    assert per_module == __name__


def test_a19(per_module):
    assert per_module == __name__
