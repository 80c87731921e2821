from kit.ports import port


def test_default_port():
    assert (port("http"), port("https")) == (80, 443)


def test_explicit_port():
    assert port("http", 8080) == 8080
