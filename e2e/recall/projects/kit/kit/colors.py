"""Neighbouring module-level constants, each read by its own function, a method holding
nested functions, and class-level constants each read by one method."""
COLORS = {"red": "31", "green": "32"}
RESET = "0"
MASK = "'***'"
_UNSET = object()


def reset():
    return f"\x1b[{RESET}m"


def mask(value=_UNSET):
    return "" if value is _UNSET else MASK


class Painter:
    def paint(self, text, color):
        def code(name):
            return COLORS[name]

        def wrap(c):
            return f"\x1b[{c}m{text}{reset()}"

        return wrap(code(color))

    def plain(self, text):
        return text.strip()


class Frame:
    EDGE = "|"
    FILL = "."

    def edge(self, text):
        return f"{self.EDGE}{text}{self.EDGE}"

    def fill(self, width):
        return self.FILL * width
