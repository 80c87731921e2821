from datetime import datetime

from dateutil.parser import parse, parserinfo


def test_parse_iso_like():
    assert parse("2020-06-01 10:30") == datetime(2020, 6, 1, 10, 30)


def test_parse_day_first():
    assert parse("01/02/2020", dayfirst=True) == datetime(2020, 2, 1)


def test_parse_with_tz():
    assert parse("2020-06-01T10:00:00+02:00").utcoffset().total_seconds() == 7200


def test_parserinfo_months():
    assert parserinfo().month("February") == 2
