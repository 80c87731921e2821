PRECISION = 0
TIMEOUT = 5
FACTOR = 3


def scale(value, factor=FACTOR):
    return value * factor

TIMEOUT = 10
