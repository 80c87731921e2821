from datetime import datetime

from dateutil.tz import tzlocal, tzstr


def test_local_has_a_name():
    assert tzlocal().tzname(datetime(2020, 1, 1)) is not None


def test_tzstr_offsets():
    z = tzstr("EST5EDT")
    assert z.utcoffset(datetime(2020, 1, 15)).total_seconds() == -5 * 3600
    assert z.utcoffset(datetime(2020, 7, 15)).total_seconds() == -4 * 3600
