"""Padding by display width, through the package (`from . import`, as toolz's modules do)."""
from . import width


def pad(text, to):
    return text + " " * (to - width.width(text))
