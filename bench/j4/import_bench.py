"""Imports through the live session's loader against plain imports, in the same run, through
the test kit's `LiveSession` (the kit's own probes stand in for the coverage probes):

- 200 generated modules, analysed beforehand as the session's load does, imported through the
  loader (read, start the load, parse, rewrite, compile, instrument, run, finish) against 200
  copies imported plainly; no bytecode cache on either side;
- the session's `import_hook` of a module already loaded against `builtins.__import__`.

Prints the times and the ratios. Run by hand, not in CI:

    PYTHONPATH=build/release/py/j4/testkit/cp311:py/j4/testkit/python \\
        /usr/bin/python3 bench/j4/import_bench.py
"""
import builtins
import importlib
import os
import sys
import tempfile
import timeit

sys.dont_write_bytecode = True

N_MODULES = 200
N_HOOK = 200_000

MODULE = '''
import os
import json

CONSTANT = {i}
TABLE = {{"a": 1, "b": 2, "c": [1, 2, 3]}}


class Widget{i}:
    size = {i}

    def __init__(self, name):
        self.name = name

    def describe(self):
        if self.size > 10:
            return f"{{self.name}} is large"
        return f"{{self.name}} is small"


def helper_{i}(values):
    total = 0
    for v in values:
        if v % 2:
            total += v
        else:
            total -= v
    return total


def other_{i}(path):
    try:
        return os.path.basename(path)
    except TypeError:
        return json.dumps(path)
'''


def main():
    import _vorn_j4_testkit as kit
    from vorn.sensor import loader

    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.realpath(tmp)
        os.makedirs(os.path.join(root, ".vorn"))
        with open(os.path.join(root, ".vorn", "config.yaml"), "w") as f:
            f.write("project:\n  timezone: UTC\n")
        for prefix in ("plain", "kit"):
            for i in range(N_MODULES):
                with open(os.path.join(root, f"{prefix}_{i}.py"), "w") as f:
                    f.write(MODULE.format(i=i))
        sys.path.insert(0, root)
        session = kit.LiveSession(root)
        for i in range(N_MODULES):
            session.module_hash(os.path.join(root, f"kit_{i}.py"))  # analysed beforehand

        plain = timeit.timeit(lambda: [importlib.import_module(f"plain_{i}") for i in range(N_MODULES)], number=1)
        loader.install(session)
        through = timeit.timeit(lambda: [importlib.import_module(f"kit_{i}") for i in range(N_MODULES)], number=1)
        assert all(f"kit_{i}" in sys.modules for i in range(N_MODULES))

        session.install_hooks(session.import_hook)
        original = builtins.__import__
        session.uninstall_hooks()
        hook = min(timeit.repeat(lambda: session.import_hook("json"), number=N_HOOK, repeat=5))
        base = min(timeit.repeat(lambda: original("json"), number=N_HOOK, repeat=5))

    print(f"{N_MODULES} modules: plain {plain * 1e3:.1f} ms, through the loader {through * 1e3:.1f} ms, "
          f"ratio {through / plain:.2f} (bound 2)")
    print(f"import of a loaded module: __import__ {base / N_HOOK * 1e9:.0f} ns, import_hook "
          f"{hook / N_HOOK * 1e9:.0f} ns, ratio {hook / base:.2f} (bound 1.3)")


if __name__ == "__main__":
    main()
