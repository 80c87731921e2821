TABLE = {"a": 1, "b": 2}
KEYS = tuple(TABLE)
