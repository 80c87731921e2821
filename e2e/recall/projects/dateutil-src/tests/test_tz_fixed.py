from datetime import datetime, timedelta

from dateutil import tz


def test_utc_offset_is_zero():
    assert tz.tzutc().utcoffset(datetime(2020, 1, 1)) == timedelta(0)


def test_offset_from_utc():
    off = tz.tzoffset("X", 7200)
    dt = datetime(2020, 1, 1, 10, tzinfo=tz.tzutc()).astimezone(off)
    assert dt.hour == 12


def test_tzrange_name():
    r = tz.tzrange("EST", -18000, "EDT")
    assert r.tzname(datetime(2020, 1, 15)) == "EST"
