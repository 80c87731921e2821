"""No state: a change here runs only the tests that call it."""

SEPARATOR = "-"


def join(*parts):
    return SEPARATOR.join(parts)
