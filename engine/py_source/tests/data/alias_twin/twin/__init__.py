"""A package the alias oracle copies into its project while an older copy of it is also
installed (egg-info) and an editable install names it (dist-info and a path file)."""
from twin.tables import KEYS, TABLE
from twin import util
from .util import PATTERN as NAME_RE
from twin.core import Counter

__all__ = ["KEYS", "TABLE", "NAME_RE", "Counter", "util"]
