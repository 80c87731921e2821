from datetime import date

from dateutil.easter import EASTER_ORTHODOX, easter


def test_western_easter():
    assert easter(2020) == date(2020, 4, 12)


def test_orthodox_easter():
    assert easter(2020, EASTER_ORTHODOX) == date(2020, 4, 19)
