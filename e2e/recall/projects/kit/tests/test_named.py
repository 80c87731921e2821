import operator

from kit.named import ops as nops


def test_plain_names():
    ns = vars(nops)
    plain = sorted(k for k in ("eq", "lt", "not_", "truth") if ns[k] is getattr(operator, k))
    assert plain == ["not_", "truth"]
