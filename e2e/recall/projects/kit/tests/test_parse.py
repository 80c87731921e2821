# imports the module for a function alone: its import still builds UTC
from kit.zones import parse


def test_parse():
    assert parse(" cet ") == "CET"
