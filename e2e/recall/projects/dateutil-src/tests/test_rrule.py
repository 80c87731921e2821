from datetime import datetime

from dateutil.rrule import DAILY, MONTHLY, rrule, rruleset


def test_daily_count():
    assert len(list(rrule(DAILY, count=5, dtstart=datetime(2020, 1, 1)))) == 5


def test_monthly_on_31st_skips_short_months():
    got = list(rrule(MONTHLY, count=3, bymonthday=31, dtstart=datetime(2020, 1, 1)))
    assert [d.month for d in got] == [1, 3, 5]


def test_ruleset_exclusion():
    s = rruleset()
    s.rrule(rrule(DAILY, count=3, dtstart=datetime(2020, 1, 1)))
    s.exdate(datetime(2020, 1, 2))
    assert len(list(s)) == 2
