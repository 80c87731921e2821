from kit.zones import UTC


def test_utc():
    assert UTC.name == "UTC" and UTC.offset() == 0
