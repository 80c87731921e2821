from helpers import PLUS_ONE, UTC, at


def test_convert_to_plus_one():
    assert at(10).astimezone(PLUS_ONE).hour == 11


def test_utc_stays():
    assert at(5).astimezone(UTC).hour == 5
