"""Comparisons by name, some curried."""
from . import ops
