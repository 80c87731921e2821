# Shared by several test modules, as a suite's own helpers module is.
from datetime import datetime

from dateutil.tz import tzutc, tzoffset

UTC = tzutc()
PLUS_ONE = tzoffset("P1", 3600)


def at(hour, tz=UTC):
    return datetime(2020, 6, 1, hour, tzinfo=tz)
