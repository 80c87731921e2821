"""Module-level values other modules import by name."""
import re

# character class -> (width, printable)
WIDE = {
    "ascii": (1, True),
    "cjk": (2, True),
    "control": (0, False),
}
CURSOR = re.compile(r"\x1b\[(\d+)C")
LIMIT = 80
