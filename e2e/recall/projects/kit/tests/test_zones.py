import os

from kit.zones import UTC, Zone

DATA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "kit", "zones.dat")


def test_utc():
    assert UTC.name == "UTC" and UTC.offset() == 0


def test_zone_file():
    # kit/zones.dat is generated and never committed (recall.json "untracked")
    with open(DATA) as f:
        assert [Zone(n).name for n in f.read().split()] == ["UTC", "CET", "JST"]
