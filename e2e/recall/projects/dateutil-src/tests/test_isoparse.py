from datetime import date, datetime

from dateutil.parser import isoparse, isoparser


def test_isoparse_date():
    assert isoparse("2020-06-01") == datetime(2020, 6, 1)


def test_isoparse_utc():
    assert isoparse("2020-06-01T10:00Z").utcoffset().total_seconds() == 0


def test_parse_isodate():
    assert isoparser().parse_isodate("2020-06-01") == date(2020, 6, 1)
