import importlib

NAMES = ["alpha", "beta", "gamma"]


def discover():
    return {n: importlib.import_module(f"plugs.p_{n}") for n in NAMES}
