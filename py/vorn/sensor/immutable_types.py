"""Types whose instances the engine may treat as immutable values.

Conservative on purpose: a type belongs here only when no instance can change after creation,
so that reading a module attribute bound to one never needs to be traced.

The standard modules that define them are not imported here: an application process would pay
for all of them (some 20 ms) at start-up. No instance of a type can exist before its module is
imported, so a type is looked up once its module is in `sys.modules`.
"""
import sys

# (module, attribute): each an immutable type.
_STANDARD = (
    ("datetime", "date"),
    ("datetime", "datetime"),
    ("datetime", "time"),
    ("datetime", "timedelta"),
    ("datetime", "timezone"),
    ("decimal", "Decimal"),
    ("fractions", "Fraction"),
    ("uuid", "UUID"),
    ("re", "Pattern"),
    ("pathlib", "PurePath"),
)


def _loaded_type(module, name):
    """The type `name` of `module` once the module is imported, else None."""
    m = sys.modules.get(module)
    t = getattr(m, name, None) if m is not None else None
    return t if isinstance(t, type) else None


class _WhenImported:
    """Stands for a type of a standard module in instance checks: nothing is an instance of it
    until the module is imported, then what is an instance of the type."""

    __slots__ = ("module", "name", "type")

    def __init__(self, module, name):
        self.module = module
        self.name = name
        self.type = None

    def __instancecheck__(self, obj):
        if self.type is None:
            self.type = _loaded_type(self.module, self.name)
            if self.type is None:
                return False
        return isinstance(obj, self.type)

    def __repr__(self):
        return f"<{self.module}.{self.name} once imported>"


def get_immutable_types():
    out = [bytes, range]
    for module, name in _STANDARD:
        out.append(_loaded_type(module, name) or _WhenImported(module, name))
    return out
