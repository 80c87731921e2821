# Imports the package while the package's __init__ imports this module: a cycle.
import twin
from twin import tables
from twin.tables import TABLE as _TABLE
from twin.util import PATTERN, norm

try:
    from twin.util import missing_name
except ImportError:
    from twin.util import norm as missing_name


class Counter:
    from twin.tables import KEYS

    def count(self, text):
        word = norm(text)
        return _TABLE.get(word, 0) if PATTERN.match(word) else -1
