"""The coverage fixture of _j4_test: its own copy of the extension module stands in for
`vorn.sensor.j4` (so that instrumented code calls that copy's callbacks), over a real engine
Python session with process coverage and the module's probe switch installed."""
import itertools
import sys
import types

import _j4_test

j4 = _j4_test.j4_module()
_package = types.ModuleType("vorn.sensor.j4")
_package.__path__ = []
for _name in j4.__all__:
    setattr(_package, _name, getattr(j4, _name))
_package.__all__ = list(j4.__all__)
sys.modules["vorn.sensor.j4"] = _package
sys.modules["vorn.sensor.j4.j4"] = j4
_j4_test.cov_install()

_numbers = itertools.count()


def run_probed(text):
    """Analyses `text` as a new project module, compiles it, probes the code object and runs
    it; returns the module namespace and the probed code."""
    rel = f"mod_{next(_numbers)}.py"
    index, path = _j4_test.cov_module(rel, text)
    probed = _j4_test.cov_instrument(index, compile(text, path, "exec"))
    namespace = {"__name__": rel[:-3]}
    exec(probed, namespace)
    return namespace, probed


def probes_of(code):
    """Every probe among the constants of `code` and its nested code objects."""
    out = []
    for c in code.co_consts:
        if type(c).__name__ == "ProbeJ4":
            out.append(c)
        elif isinstance(c, types.CodeType):
            out.extend(probes_of(c))
    return out
