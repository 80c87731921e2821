import warnings

# at collection: plain pytest's warnings summary shows it
warnings.warn("built at import", UserWarning)


def test_warns_when_run():
    warnings.warn("raised by a test", DeprecationWarning)


def test_quiet():
    pass
