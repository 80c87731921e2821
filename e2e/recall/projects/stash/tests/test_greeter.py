from stash.greeter import get_instance


def test_greeter_0():
    assert get_instance().greet("ann") == "hello, ann"


def test_greeter_1():
    assert get_instance().word == "hello"


def test_greeter_2():
    assert get_instance() is get_instance()


def test_greeter_3():
    assert get_instance().greet("bo").startswith("hello")


def test_greeter_4():
    assert len(get_instance().word) == 5


def test_greeter_5():
    assert get_instance().greet("") == "hello, "
