"""What coverage lines cannot tell, recorded per coverage context: reads of the project's
registries and constructions of its classes.

The project's modules (not its tests) are loaded so that
  - each registry bound at module level (a dict display of at least 3 items whose values are
    not plain literals, one item per line: the engine's rule) becomes a dict that records each
    key read and each read of the whole ("*"), as "path:NAME:key";
  - each module-level class with an `__init__` of its own records its constructions, as
    "path:Class" (the engine counts a test that constructs a class as using all of its code).
"""

import ast
import importlib.machinery
import os
import sys

SOURCE = None
current = ""
reads = {}
constructed = {}


def set_context(context):
    global current
    current = context


def records():
    return {"registry_reads": {k: sorted(v) for k, v in reads.items()},
            "constructed": {k: sorted(v) for k, v in constructed.items()}}


def record_constructions(cls, name):
    init = cls.__dict__["__init__"]

    def __init__(self, *args, **kwargs):
        constructed.setdefault(current, set()).add(name)
        return init(self, *args, **kwargs)

    cls.__init__ = __init__


def install(source):
    global SOURCE
    SOURCE = os.path.realpath(source)
    sys.meta_path.insert(0, RegistryFinder)


def is_registry(node):
    if not isinstance(node, ast.Dict) or len(node.keys) < 3 or any(k is None for k in node.keys):
        return False
    if any(isinstance(v, ast.Constant) and not isinstance(v.value, bytes) for v in node.values):
        return False
    lines = [node.lineno] + [k.lineno for k in node.keys]
    return all(a != b for a, b in zip(lines, lines[1:]))


def registries_of(tree):
    for stmt in tree.body:
        if isinstance(stmt, ast.Assign) and len(stmt.targets) == 1 and isinstance(stmt.targets[0], ast.Name) \
                and is_registry(stmt.value):
            yield stmt.targets[0].id


class RecordingDict(dict):
    def _read(self, key):
        reads.setdefault(current, set()).add(f"{self._truth_name}:{key}")

    def __getitem__(self, key):
        self._read(key)
        return dict.__getitem__(self, key)

    def get(self, key, default=None):
        self._read(key)
        return dict.get(self, key, default)

    def __contains__(self, key):
        self._read(key)
        return dict.__contains__(self, key)

    def _whole(self):
        self._read("*")

    def __iter__(self):
        self._whole()
        return dict.__iter__(self)

    def keys(self):
        self._whole()
        return dict.keys(self)

    def values(self):
        self._whole()
        return dict.values(self)

    def items(self):
        self._whole()
        return dict.items(self)

    def __len__(self):
        self._whole()
        return dict.__len__(self)


class RegistryLoader(importlib.machinery.SourceFileLoader):
    def exec_module(self, module):
        super().exec_module(module)
        path = os.path.relpath(os.path.realpath(self.path), SOURCE)
        with open(self.path, "rb") as f:
            tree = ast.parse(f.read())
        for name in registries_of(tree):
            recording = RecordingDict(module.__dict__[name])
            recording._truth_name = f"{path}:{name}"
            module.__dict__[name] = recording
        for stmt in tree.body:
            cls = module.__dict__.get(stmt.name) if isinstance(stmt, ast.ClassDef) else None
            if isinstance(cls, type) and "__init__" in cls.__dict__:
                record_constructions(cls, f"{path}:{stmt.name}")


class RegistryFinder:
    """Loads the project's modules (not its tests) with RegistryLoader."""

    @classmethod
    def find_spec(cls, name, path=None, target=None):
        # Other modules are left to the finders after this one (pytest's assertion rewriting).
        spec = importlib.machinery.PathFinder.find_spec(name, path, target)
        if spec is None or not spec.origin or not spec.origin.endswith(".py"):
            return None
        origin = os.path.realpath(spec.origin)
        if not origin.startswith(SOURCE + os.sep) or os.sep + "tests" + os.sep in origin[len(SOURCE):]:
            return None
        spec.loader = RegistryLoader(name, spec.origin)
        return spec
