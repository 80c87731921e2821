from .table import CURSOR, LIMIT, WIDE


def char_class(c):
    if ord(c) < 32:
        return "control"
    if ord(c) > 0x2E80:
        return "cjk"
    return "ascii"


def width(text):
    total = 0
    for c in CURSOR.sub(lambda m: " " * int(m.group(1)), text):
        total += WIDE[char_class(c)][0]
    return total


def fits(text, limit=LIMIT):
    return width(text) <= limit
