from datetime import datetime

from dateutil.rrule import rrulestr


def test_rrulestr_with_tz_parses():
    # rrulestr parses its DTSTART with the parser, which imports tz
    r = rrulestr("DTSTART:20200101T000000\nRRULE:FREQ=WEEKLY;COUNT=2")
    assert list(r) == [datetime(2020, 1, 1), datetime(2020, 1, 8)]
