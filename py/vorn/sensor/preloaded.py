"""Project modules imported before the session's import hook was in place: by pytest itself as
it starts (a project that is one of pytest's own dependencies, first on the import path), a
`.pth` file, sitecustomize, an early plugin. No probe was ever placed in them.

They are not imported again (pytest holds their classes; a second copy breaks identity
checks). Each one's text is compiled and instrumented as the loader would, and the instrumented
code objects are put into the live functions made from the old ones (`__code__`), found by
equality with the freshly compiled originals. Functions nested in those are made from the
instrumented code from then on. The module body already ran: the session takes each of its
module-level units to have called every function of these modules (`mark_preloaded`).
"""
import gc
import importlib.machinery
import os
import sys
import types

__all__ = ["adopt"]

# A module's own namespace: a lazy module's `__dict__` property (apipkg's, which `py` uses)
# would import everything it declares.
_namespace = types.ModuleType.__dict__["__dict__"].__get__


def _tree(code, out):
    """The code objects of a module's tree, depth first, by name and first line."""
    out.setdefault((getattr(code, "co_qualname", code.co_name), code.co_firstlineno), []).append(code)
    for c in code.co_consts:
        if isinstance(c, types.CodeType):
            _tree(c, out)
    return out


def _code_pairs(old, new, out):
    """Maps each code object of the `old` tree to its counterpart in the instrumented `new`
    tree: the one of the same name and first line (in order, for lambdas sharing a line)."""
    news = _tree(new, {})
    for key, olds in _tree(old, {}).items():
        for o, n in zip(olds, news.get(key, ())):
            out[o] = n


def _candidates(session, skip):
    """(name, module, namespace, origin) of each project source module in sys.modules that no
    session loader ran."""
    out = []
    seen = set()
    for name, module in list(sys.modules.items()):
        if name == "__main__" or id(module) in seen or not isinstance(module, types.ModuleType):
            continue
        namespace = _namespace(module)
        spec = namespace.get("__spec__")
        loader = getattr(spec, "loader", None)
        origin = getattr(spec, "origin", None)
        if (spec is None or getattr(spec, "name", None) != name or type(loader) in skip
                or not isinstance(loader, importlib.machinery.SourceFileLoader)
                or not isinstance(origin, str) or not os.path.isabs(origin)):
            continue
        if not session.should_instrument(spec):
            continue
        seen.add(id(module))
        out.append((name, module, namespace, origin))
    return out


def adopt(session, skip=()):
    """Instruments in place the project modules already imported; returns their names.
    `skip`: loader classes whose modules the session loaded itself."""
    found = _candidates(session, tuple(skip))
    if not found:
        return []
    by_file = {}
    hashes = []
    names = []
    for name, module, namespace, origin in found:
        try:
            span, module_hash = session.start_module_load(module)
        except Exception:  # noqa: BLE001 - not a module the session can load (a binary one)
            continue
        try:
            with open(origin, "rb") as f:
                source = f.read()
            code = compile(source, origin, "exec", dont_inherit=True)
            pairs = {}
            _code_pairs(code, session.instrument_module_code(code, module_hash), pairs)
            by_file[origin] = pairs
        except Exception:  # noqa: BLE001 - its functions stay unprobed, where a load would have failed
            pass
        session.finish_module_load(span, namespace, module_hash)
        hashes.append(module_hash)
        names.append(name)
    # Every live function made from these modules' code: in the namespaces, in classes, in
    # closures, in registries.
    for obj in gc.get_objects():
        if type(obj) is not types.FunctionType:
            continue
        code = obj.__code__
        pairs = by_file.get(code.co_filename)
        if pairs is None:
            continue
        new = pairs.get(code)
        if new is not None and new is not code and new.co_freevars == code.co_freevars:
            obj.__code__ = new
    session.mark_preloaded(hashes)
    return names
