import attr


@attr.s
class Point:
    x = attr.ib()
    y = attr.ib()
    label = attr.ib(default="p")


def test_include_int():
    p = Point(1, 2)
    assert attr.asdict(p, filter=attr.filters.include(int)) == {"x": 1, "y": 2}


def test_exclude_int():
    p = Point(1, 2)
    assert attr.asdict(p, filter=attr.filters.exclude(int)) == {"label": "p"}


def test_include_attribute():
    p = Point(1, 2)
    assert attr.astuple(p, filter=attr.filters.include(attr.fields(Point).x)) == (1,)
