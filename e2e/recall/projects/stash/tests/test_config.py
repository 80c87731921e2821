from stash.config import get


def test_config_0():
    assert get("file") == "settings.ini"


def test_config_1():
    assert get("stem") == "settings"


def test_config_2():
    assert get("file").endswith(".ini")


def test_config_3():
    assert len(get("stem")) == 8


def test_config_4():
    assert get("stem").isalpha()


def test_config_5():
    assert get("file").startswith(get("stem"))
