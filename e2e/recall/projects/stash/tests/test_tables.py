from stash.tables import table


def test_tables_0():
    assert table()[1] == 10


def test_tables_1():
    assert table()[4] == 40


def test_tables_2():
    assert sum(table().values()) == 100


def test_tables_3():
    assert table()[2] == 20


def test_tables_4():
    assert len(table()) == 5


def test_tables_5():
    assert table()[3] == 30
