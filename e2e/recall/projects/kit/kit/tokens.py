"""Values built at import from classes whose construction runs no code of the kit."""
import typing


class Kind:
    name = "kind"
    width = 1

    def info(self):
        return f"{self.name}:{self.width}"


class TokenKind(Kind):
    name = "token"
    width = 2


TOKEN = TokenKind()


class State(typing.NamedTuple):
    blink: bool = False
    depth: int = 0


def initial():
    return State()


DEFAULT = initial()
