"""Helpers the package and its tests share."""
import re

# a logger name: dotted lower-case words
PATTERN = re.compile(r"^[a-z_][a-z0-9_]*(\.[a-z_][a-z0-9_]*)*$")


def squash(text):
    return " ".join(text.split())
