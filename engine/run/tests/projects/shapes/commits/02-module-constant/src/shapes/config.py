PRECISION = 0
TIMEOUT = 5
FACTOR = 2


def scale(value, factor=FACTOR):
    return value * factor
