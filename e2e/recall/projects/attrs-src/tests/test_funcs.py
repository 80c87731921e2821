import attr


@attr.s(frozen=True)
class Pair:
    left = attr.ib()
    right = attr.ib(factory=list)


def test_evolve():
    p = Pair(1, [2])
    assert attr.evolve(p, left=3) == Pair(3, [2])


def test_astuple_nested():
    assert attr.astuple(Pair(Pair(1), ()), retain_collection_types=True) == ((1, []), ())


def test_has_and_fields():
    assert attr.has(Pair) and not attr.has(int)
    assert [a.name for a in attr.fields(Pair)] == ["left", "right"]


def test_frozen():
    p = Pair(1)
    try:
        p.left = 2
    except attr.exceptions.FrozenInstanceError:
        pass
    else:
        raise AssertionError("assigned a frozen attribute")
