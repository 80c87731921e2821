"""A settings object loaded once: the first call fills the list, every later one reads it."""

FILENAME = "settings.ini"
_INSTANCE = []


def load():
    return {"file": FILENAME, "stem": FILENAME.split(".")[0]}


def get(name):
    if not _INSTANCE:
        _INSTANCE.append(load())
    return _INSTANCE[0][name]
