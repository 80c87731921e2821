"""Writes what the tests' binary loader answers: for each module name given, its member
names, its __all__ (or null) and its origin (null for built-in and frozen modules), as JSON
on stdout. Run by the session tests with Debian's interpreter."""
import importlib
import importlib.util
import json
import sys

out = {}
for name in sys.argv[1:]:
    try:
        spec = importlib.util.find_spec(name)
        mod = importlib.import_module(name)
    except ImportError:
        continue
    origin = spec.origin if spec is not None else None
    if origin in ("built-in", "frozen"):
        origin = None
    all_names = getattr(mod, "__all__", None)
    out[name] = {
        "members": sorted(dir(mod)),
        "all": list(all_names) if isinstance(all_names, (list, tuple)) else None,
        "origin": origin,
    }
json.dump(out, sys.stdout)
