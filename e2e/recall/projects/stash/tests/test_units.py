from stash.units import system


def test_units_0():
    assert system() == "METRIC"


def test_units_1():
    assert system().isupper()


def test_units_2():
    assert system().lower() == "metric"


def test_units_3():
    assert len(system()) == 6


def test_units_4():
    assert system().startswith("MET")


def test_units_5():
    assert system() == "METRIC"
