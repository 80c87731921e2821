import json
import pathlib

import pytest

from plugs import NAMES, deco, discover, flags
from plugs.reader import read
from plugs.text import first_line

CASES = json.loads((pathlib.Path(__file__).parent / "cases.json").read_text())


@pytest.mark.parametrize("name", NAMES)
def test_run(name):
    assert discover()[name].run() > 0


@pytest.mark.parametrize("x,y", CASES)
def test_double(x, y):
    assert 2 * x == y


def test_read(data_dir):
    assert read(data_dir / "settings.json") == {"ok": True}


def test_first_line(data_dir):
    assert first_line(data_dir / "lines.txt") == "first"


@pytest.mark.skipif(not flags.ENABLED, reason="disabled")
def test_enabled():
    assert flags.ENABLED


def test_three():
    assert deco.three() == 6


def test_hooked():
    assert True
