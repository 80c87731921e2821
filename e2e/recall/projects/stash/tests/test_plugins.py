from stash.plugins import Registry


def test_plugins_0():
    assert Registry.names()[0] == "plugin-0"


def test_plugins_1():
    assert Registry.count() == 3


def test_plugins_2():
    assert Registry.names()[-1] == "plugin-2"


def test_plugins_3():
    assert all(n.startswith("plugin") for n in Registry.names())


def test_plugins_4():
    assert Registry.names()[1] == "plugin-1"


def test_plugins_5():
    assert Registry.count() == len(Registry.names())
