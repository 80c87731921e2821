import json
import pathlib

SIZES = pathlib.Path(__file__).with_name("sizes.json")


def sizes():
    return json.loads(SIZES.read_text())
