"""A dict memo filled per key."""

FACTOR = 3
_CACHE = {}


def scaled(n):
    if n not in _CACHE:
        _CACHE[n] = n * FACTOR
    return _CACHE[n]
