"""A class-level registry built on first use through `cls`."""

PREFIX = "plugin"


class Registry:
    _names = None

    @classmethod
    def names(cls):
        if cls._names is None:
            cls._names = [f"{PREFIX}-{i}" for i in range(3)]
        return cls._names

    @classmethod
    def count(cls):
        return len(cls.names())
