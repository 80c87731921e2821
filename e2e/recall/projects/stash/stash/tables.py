"""A table a `global` name is bound to lazily."""

BASE = 10
_TABLE = None


def _build():
    return {i: i * BASE for i in range(5)}


def table():
    global _TABLE
    if _TABLE is None:
        _TABLE = _build()
    return _TABLE
