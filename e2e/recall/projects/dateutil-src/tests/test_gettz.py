from datetime import datetime

from dateutil import tz

# Zones built when the module is imported, as a property test's strategy would be.
ZONES = [tz.gettz(name) for name in ("UTC", "Europe/Paris", "America/New_York", "Asia/Tokyo")]


def test_every_zone_found():
    assert all(z is not None for z in ZONES)


def test_paris_summer_offset():
    paris = tz.gettz("Europe/Paris")
    assert paris.utcoffset(datetime(2020, 7, 1)).total_seconds() == 7200


def test_gettz_caches():
    assert tz.gettz("Asia/Tokyo") is tz.gettz("Asia/Tokyo")
