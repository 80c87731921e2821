"""A message of the day that only a child interpreter started outside the project imports: no
process the engine follows ever loads this module."""

GREETING = "hello"
MARK = "!"


def line(name):
    return f"{GREETING}, {name}{MARK}"
