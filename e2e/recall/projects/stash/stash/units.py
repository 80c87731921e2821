"""A `cached_property` of an object built at import."""

from functools import cached_property

SYSTEM = "metric"


class Settings:
    @cached_property
    def system(self):
        return SYSTEM.upper()


SETTINGS = Settings()


def system():
    return SETTINGS.system
