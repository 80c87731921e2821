import attr


def test_make_class():
    C = attr.make_class("C", ["a", "b"])
    assert repr(C(1, 2)) == "C(a=1, b=2)"


def test_converters():
    @attr.s
    class D:
        v = attr.ib(converter=attr.converters.optional(int))
        w = attr.ib(converter=attr.converters.default_if_none(7), default=None)

    assert D("4").v == 4 and D(None).v is None and D(1).w == 7


def test_cmp_using():
    @attr.s
    class E:
        k = attr.ib(eq=attr.cmp_using(eq=lambda a, b: a % 3 == b % 3))

    assert E(1) == E(4) and E(1) != E(2)


def test_define():
    @attr.define
    class F:
        a: int
        b: int = 2

    assert F(1) == F(1, 2) and F(1) != F(2)
