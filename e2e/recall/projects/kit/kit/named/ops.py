"""The comparisons of `operator`, curried unless listed plain: bound through `locals()`."""
import operator

PLAIN = {"not_", "truth"}


def _curry(f):
    return lambda a: lambda b: f(a, b)


locals().update(
    {name: f if name in PLAIN else _curry(f)
     for name, f in vars(operator).items() if name in ("eq", "lt", "not_", "truth")}
)

del PLAIN
del operator
