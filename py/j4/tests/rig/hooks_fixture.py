"""Fixture modules for the class hooks and the syntax-tree passes: a text is analysed by the
rig's hook session, parsed, rewritten by `inject_ast_hooks`, compiled under its real path and
run as a module registered in sys.modules (so that pickle finds its classes)."""
import ast
import itertools
import sys
import textwrap
import types

import _vorn_j4_rig as rig

rig.hooks_install()
_counter = itertools.count()


def load(source, prefix="hk", rewrite=True, run=True):
    """(module or None, rewritten tree, hash, path). The module name is unique per call; a
    prefix starting with "test_" makes a test module."""
    source = textwrap.dedent(source)
    name = f"{prefix}_{next(_counter)}"
    module_hash, path = rig.hooks_module(name + ".py", source)
    elements = rig.hooks_registry(module_hash)
    if elements:  # the stand-in registry session tags values of known elements only
        rig.fake_reset(elements=[(module_hash, len(elements))])
    tree = ast.parse(source)
    if rewrite:
        rig.hooks_inject(tree, module_hash)
    if not run:
        return None, tree, module_hash, path
    module = types.ModuleType(name)
    module.__file__ = path
    sys.modules[name] = module
    exec(compile(tree, path, "exec"), module.__dict__)
    return module, tree, module_hash, path
