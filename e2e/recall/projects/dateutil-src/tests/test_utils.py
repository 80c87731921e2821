from datetime import datetime, timedelta

from dateutil.utils import default_tzinfo, within_delta
from dateutil.tz import tzoffset


def test_within_delta():
    a = datetime(2020, 1, 1)
    assert within_delta(a, a + timedelta(seconds=1), timedelta(seconds=2))


def test_default_tzinfo():
    off = tzoffset("X", 60)
    assert default_tzinfo(datetime(2020, 1, 1), off).tzinfo is off
