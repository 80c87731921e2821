from kit.zones import Zone

LOCAL = Zone("CET")


def test_local():
    assert LOCAL.offset() == 0
