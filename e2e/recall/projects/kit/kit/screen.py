"""A module that imports a value built at import by name."""
from .tokens import DEFAULT


def describe(state=None):
    s = state or DEFAULT
    return f"{'blink' if s.blink else 'steady'}:{s.depth}"
