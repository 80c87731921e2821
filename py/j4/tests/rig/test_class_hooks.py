"""Class constructor hooks: which classes are hooked and how, what an instantiation records,
and that a hooked class behaves as it did unhooked (arguments, errors, signatures, pickling,
copies, MRO chains)."""
import copy
import dataclasses
import enum
import gc
import inspect
import pickle
import sys
import unittest

import _vorn_j4_rig as rig
from hooks_fixture import load
from vorn.sensor.j4 import __vorn_hook_class__, get_original_code

OTHER, _, _, _ = load("""
class Base:
    def __init__(self, a, b=2):
        self.got = (a, b)

def plain_new(cls, *args, **kwargs):
    inst = object.__new__(cls)
    inst.mixed = True
    return inst

class Mixin:
    def __new__(cls, *args, **kwargs):
        inst = super().__new__(cls)
        inst.mixed = True
        return inst
""", rewrite=False)


def hooked(cls):
    """Whether the hooks attached an object to the class."""
    new, init = vars(cls).get("__new__"), vars(cls).get("__init__")
    return (type(new).__name__ == "builtin_function_or_method" and type(new.__self__).__name__ == "NewHook"
            or type(init).__name__ == "InitHook")


def recorded_lines():
    return [line for _, line in rig.hooks_recorded()]


class HookDecisions(unittest.TestCase):
    def setUp(self):
        rig.hooks_set()
        rig.hooks_recorded()

    def test_own_init_is_instrumented_in_place(self):
        m, *_ = load("""
        class A:
            def __init__(self, a):
                self.a = a
        """)
        self.assertNotIn("__new__", vars(m.A))
        code = m.A.__init__.__code__
        original = get_original_code(code)
        self.assertIsNotNone(original)
        self.assertEqual(original.co_name, "__init__")
        self.assertIsNone(get_original_code(original))
        self.assertEqual(m.A(3).a, 3)
        # A second hook call sees the marker and leaves the class alone.
        self.assertIs(__vorn_hook_class__(m.A, *rig.hooks_module("again_a.py", "class A:\n  pass\n")[:1], 1), m.A)

    def test_classes_left_alone(self):
        m, *_ = load("""
        import abc, enum, unittest
        class Abstract(abc.ABC):
            @abc.abstractmethod
            def f(self): ...
        class Case(unittest.TestCase):
            pass
        class Color(enum.Enum):
            RED = 1
        """)
        for cls in (m.Abstract, m.Case, m.Color):
            with self.subTest(cls=cls.__name__):
                self.assertFalse(hooked(cls))
        self.assertEqual(m.Color(1), m.Color.RED)
        self.assertEqual(recorded_lines(), [])

    def test_test_module_names(self):
        src = """
        class TestLogin:
            pass
        class LoginTest:
            pass
        class Test:
            pass
        class Helper:
            @classmethod
            def setup_class(cls): pass
        class Tst:
            pass
        """
        t, *_ = load(src, prefix="test_mod")
        for name in ("TestLogin", "LoginTest", "Test", "Helper"):
            with self.subTest(name=name):
                self.assertFalse(hooked(getattr(t, name)))
        self.assertTrue(hooked(t.Tst))
        plain, *_ = load(src)
        self.assertTrue(hooked(plain.TestLogin))

    def test_new_hook_records_and_passes_arguments_on(self):
        m, *_ = load(f"""
        from {OTHER.__name__} import Base
        class Plain(Base):
            pass
        """)
        self.assertTrue(hooked(m.Plain))
        self.assertEqual(m.Plain(1, b=5).got, (1, 5))
        self.assertEqual(recorded_lines(), [3])
        # The cache answers the second time; the record is made on every call.
        m.Plain(2)
        self.assertEqual(recorded_lines(), [3])

    def test_no_collector_records_nothing(self):
        m, *_ = load("class Empty:\n    pass\n")
        rig.hooks_set(collector=False)
        self.assertIsInstance(m.Empty(), m.Empty)
        self.assertEqual(recorded_lines(), [])

    def test_extra_arguments_to_a_class_without_init_still_fail(self):
        # Unhooked, object.__new__ refuses them when __init__ is object's too.
        m, *_ = load("class Empty:\n    pass\n")
        unhooked = type("Empty", (), {})
        for cls in (unhooked, m.Empty):
            with self.subTest(hooked=cls is m.Empty):
                with self.assertRaises(TypeError) as e:
                    cls(1)
                self.assertEqual(str(e.exception), "Empty() takes no arguments")
                with self.assertRaises(TypeError):
                    cls(x=1)
                cls()

    def test_init_hook_for_own_new_from_elsewhere(self):
        m, *_ = load(f"""
        from {OTHER.__name__} import plain_new
        class Made:
            __new__ = plain_new
        """)
        self.assertEqual(type(vars(m.Made)["__init__"]).__name__, "InitHook")
        self.assertTrue(m.Made().mixed)
        self.assertEqual(recorded_lines(), [3])
        # As unhooked: the arguments went to __new__, object.__init__ takes the instance alone.
        self.assertTrue(m.Made(1, k=2).mixed)
        self.assertEqual(recorded_lines(), [3])

    def test_cannot_hook_without_unique_constructor(self):
        with self.assertRaises(RuntimeError) as e:
            load(f"""
            from {OTHER.__name__} import Base, Mixin
            class Both:
                __new__ = Mixin.__new__
                __init__ = Base.__init__
            """)
        self.assertIn("Cannot hook class", str(e.exception))
        self.assertIn(":Both without __new__ or __init__", str(e.exception))

    def test_decorators_returning_non_classes(self):
        cases = [
            ("def deco(c):\n    return 5\n", AttributeError, None),
            ("def deco(c):\n    def other(): pass\n    return other\n", RuntimeError,
             "Cannot resolve unit for other: found symbol assign to K"),
            ("def deco(c):\n    def K(): pass\n    return K\n", TypeError, None),
        ]
        for deco, error, text in cases:
            with self.subTest(deco=deco):
                with self.assertRaises(error) as e:
                    load(deco + "@deco\nclass K:\n    pass\n")
                if text:
                    self.assertEqual(str(e.exception), text)

    def test_dataclass_init_is_instrumented_in_place(self):
        m, *_ = load("""
        import dataclasses
        @dataclasses.dataclass
        class P:
            x: int
            y: int = 0
        """)
        self.assertIsNotNone(get_original_code(m.P.__init__.__code__))
        self.assertEqual(m.P(1), m.P(1, 0))
        self.assertEqual(str(inspect.signature(m.P)), "(x: int, y: int = 0) -> None")

    def test_attrs_init_is_instrumented_in_place(self):
        try:
            import attr  # noqa: F401
        except ImportError:
            self.skipTest("attrs is not installed for this interpreter")
        m, *_ = load("""
        import attr
        @attr.s
        class P:
            x = attr.ib()
        """)
        self.assertIsNotNone(get_original_code(m.P.__init__.__code__))
        self.assertEqual(m.P(1).x, 1)


class HookedBehaviour(unittest.TestCase):
    def setUp(self):
        rig.hooks_set()
        rig.hooks_recorded()

    def test_signature_is_the_inherited_constructors(self):
        m, *_ = load(f"""
        from {OTHER.__name__} import Base
        class Plain(Base):
            pass
        class Empty:
            pass
        """)
        self.assertEqual(str(inspect.signature(m.Plain)), "(a, b=2)")
        self.assertEqual(str(inspect.signature(m.Empty)), "()")
        self.assertEqual(str(inspect.signature(m.Plain(1).__init__)), "(a, b=2)")

    def test_pickle_and_copy_of_instances(self):
        m, *_ = load(f"""
        from {OTHER.__name__} import Base
        class Plain(Base):
            pass
        """)
        p = m.Plain(1)
        for proto in range(pickle.HIGHEST_PROTOCOL + 1):
            with self.subTest(protocol=proto):
                q = pickle.loads(pickle.dumps(p, proto))
                self.assertIs(type(q), m.Plain)
                self.assertEqual(q.got, (1, 2))
        self.assertEqual(copy.copy(p).got, (1, 2))
        self.assertEqual(copy.deepcopy(p).got, (1, 2))

    def test_super_new_chain_and_diamond(self):
        m, *_ = load(f"""
        from {OTHER.__name__} import Mixin
        class Left:
            pass
        class Right:
            pass
        class Both(Left, Right):
            pass
        class Chained(Mixin):
            pass
        """)
        rig.hooks_recorded()
        self.assertIsInstance(m.Both(), m.Both)
        self.assertEqual(sorted(recorded_lines()), [3, 5, 7])
        self.assertTrue(m.Chained().mixed)
        self.assertEqual(recorded_lines(), [9])

    def test_unhooked_subclass_goes_through_the_base_hook(self):
        m, *_ = load(f"""
        from {OTHER.__name__} import Base
        class Plain(Base):
            pass
        """)
        Mixin = sys.modules[OTHER.__name__].Mixin

        class Sub(m.Plain, Mixin):
            pass
        s = Sub(1)
        self.assertTrue(s.mixed)
        self.assertEqual(s.got, (1, 2))
        self.assertEqual(recorded_lines(), [3])

    def test_freed_classes_do_not_share_cache_entries(self):
        # Classes made and freed per test reuse addresses; each must find its own next __new__.
        m, *_ = load("class Hooked:\n    pass\n")
        Mixin = sys.modules[OTHER.__name__].Mixin
        skipped = 0
        for i in range(2000):
            if i % 2:
                sub = type("Sub", (m.Hooked, Mixin), {})
            else:
                sub = type("Sub", (m.Hooked,), {})
            inst = sub()
            skipped += (i % 2 == 1) and not getattr(inst, "mixed", False)
            del sub, inst
            if i % 100 == 0:
                gc.collect()
        self.assertEqual(skipped, 0)

    def test_dead_classes_leave_the_cache(self):
        # Entries of freed classes go with them: the cache holds the live classes only.
        m, *_ = load("class Hooked:\n    pass\n")
        Mixin = sys.modules[OTHER.__name__].Mixin
        hook = m.Hooked.__dict__["__new__"]
        m.Hooked()
        base_entries = rig.hook_cache_size(hook)
        self.assertEqual(base_entries, 1)
        wrong = 0
        for i in range(1000):
            sub = type(f"Sub{i}", (m.Hooked, Mixin) if i % 3 else (m.Hooked,), {})
            inst = sub()
            wrong += type(inst) is not sub or bool(i % 3) != getattr(inst, "mixed", False)
            del sub, inst
            gc.collect()
        self.assertEqual(wrong, 0)
        self.assertEqual(rig.hook_cache_size(hook), base_entries)
        kept = [type("Kept", (m.Hooked,), {}) for _ in range(5)]
        for k in kept:
            k()
        self.assertEqual(rig.hook_cache_size(hook), base_entries + 5)
        del kept, k
        gc.collect()
        self.assertEqual(rig.hook_cache_size(hook), base_entries)
        self.assertEqual(rig.hook_cache_size(object()), -1)


class HookThreads(unittest.TestCase):
    def test_threads_instantiating_fresh_subclasses(self):
        # Lookups and insertions of one hook's cache interleave across threads (the interpreter
        # switches threads inside the hook's calls into Python).
        import threading
        m, *_ = load("class Hooked:\n    pass\n")
        Mixin = sys.modules[OTHER.__name__].Mixin
        errors = []

        def work():
            try:
                for i in range(500):
                    sub = type("Sub", (m.Hooked, Mixin) if i % 2 else (m.Hooked,), {})
                    inst = sub()
                    if (i % 2 == 1) != getattr(inst, "mixed", False):
                        errors.append(i)
            except Exception as e:  # noqa: BLE001
                errors.append(e)
        old = sys.getswitchinterval()
        sys.setswitchinterval(1e-6)
        try:
            threads = [threading.Thread(target=work) for _ in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
        finally:
            sys.setswitchinterval(old)
        self.assertEqual(errors, [])
        rig.hooks_recorded()


if __name__ == "__main__":
    unittest.main()
