"""Values a helper outside the repository reads at test time."""

BASE = 0


def offset(x):
    return x


ZERO = offset(BASE)
LIMIT = 10


def clamp(v):
    return min(v, LIMIT)
