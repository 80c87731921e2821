from kit.cached import Account, convert, rate


def test_rate():
    assert rate("usd") == 110


def test_convert_first():
    assert convert(200, "usd") == 220


def test_convert_again():
    # answered from the caches the tests above filled
    assert convert(200, "usd") == 220


def test_account():
    assert Account(200, "usd").in_base == 220
