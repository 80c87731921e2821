import json
import pathlib

from shapes.data import sizes

HERE = pathlib.Path(__file__).parent


def test_sizes():
    assert sizes()["large"] == 10


def test_expected():
    assert json.loads((HERE / "expected.json").read_text())["small"] == 1
