from datetime import date

from dateutil.relativedelta import FR, relativedelta


def test_add_month_end():
    assert date(2020, 1, 31) + relativedelta(months=1) == date(2020, 2, 29)


def test_next_friday():
    assert date(2020, 6, 1) + relativedelta(weekday=FR) == date(2020, 6, 5)


def test_between():
    d = relativedelta(date(2021, 3, 1), date(2020, 1, 1))
    assert (d.years, d.months) == (1, 2)
