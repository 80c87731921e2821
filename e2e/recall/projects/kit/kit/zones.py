"""A module whose import builds a value."""


class Zone:
    def __init__(self, name):
        if not name.isupper():
            raise ValueError(name)
        self.name = name

    def offset(self):
        return 0


UTC = Zone("UTC")


def parse(text):
    return text.strip().upper()
