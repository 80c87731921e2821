import importlib

NAMES = ["alpha", "beta"]


def discover():
    return {n: importlib.import_module(f"plugs.p_{n}") for n in NAMES}
