"""Class-level data read through self and cls."""
import enum
import typing


class Kind(enum.IntEnum):
    LF = 10
    CR = 13


class Style(typing.NamedTuple):
    colour: str = "plain"
    bold: bool = False


class Weekdays:
    _day_index = {"MO": 0, "TU": 1, "WE": 2}
    name = "token"

    def index(self, day):
        return self._day_index[day]

    @classmethod
    def days(cls):
        return sorted(cls._day_index, key=cls._day_index.get)

    def label(self):
        return f"{self.name}:{len(self._day_index)}"


def line_end(kind):
    return "\r" if kind == Kind.CR else "\n"


def render(text, style=Style()):
    return f"*{text}*" if style.bold else f"{style.colour}:{text}"
