"""Registry helpers and DictProxy: tagging, which dictionaries are proxied, what each read
records, and that a proxied registry behaves like the registry it stands for."""
import collections
import copy
import gc
import importlib
import inspect
import json
import os
import pickle
import sys
import tempfile
import textwrap
import unittest
import weakref
from abc import ABCMeta

import _vorn_j4_rig as rig
from vorn.sensor.j4 import VornProxyBase, _vorn_r_dict, _vorn_r_expr

H = 0xABC  # the module hash of the registries made here; events name it in hex
OTHER = 0xDEF


def handler_a():
    pass


def handler_b():
    pass


class Entry:
    pass


def tagged_entries():
    """Three entries, two tagged by identity and one (a string) recorded as called."""
    return {"a": _vorn_r_expr(handler_a, H, 0), "b": _vorn_r_expr(handler_b, H, 1),
            "c": _vorn_r_expr("text", H, 2)}


def events():
    return rig.fake_events()


class Case(unittest.TestCase):
    def setUp(self):
        rig.fake_reset(elements=[(H, 8), (OTHER, 8)])

    def tearDown(self):
        rig.fake_release()


class RExprTest(Case):
    def test_returns_the_object_itself_and_tags_by_identity(self):
        obj = Entry()
        for value in (obj, "s", 7, True, None, ..., 2.5):
            with self.subTest(value=value):
                self.assertIs(_vorn_r_expr(value, H, 3), value)
        self.assertEqual(events(), ["called abc:3"] * 5)  # str, int, bool, None, Ellipsis

    def test_argument_errors_name_the_argument(self):
        cases = [
            (("x", "1", 0), TypeError, "argument 'module_hash' must be int, not str"),
            (("x", -1, 0), OverflowError, "argument 'module_hash'"),
            (("x", 2**128, 0), OverflowError, "argument 'module_hash'"),
            (("x", 0, -1), OverflowError, "argument 'local_index'"),
            (("x", 0, 2**64), OverflowError, "argument 'local_index'"),
            (("x", 0, 1.0), TypeError, "argument 'local_index' must be int, not float"),
            (("x", 0), TypeError, "missing required argument 'local_index'"),
        ]
        for args, exc, text in cases:
            with self.subTest(args=args):
                with self.assertRaisesRegex(exc, text):
                    _vorn_r_expr(*args)
        rig.logs_start()
        self.assertIs(_vorn_r_expr(None, 2**128 - 1, 2**64 - 1), None)  # the largest are accepted
        self.assertEqual(rig.logs_take(), [("ERROR", "wrap_registry_elem: unknown module_hash="
                                            + "f" * 32 + f" local_index={2**64 - 1}")])
        self.assertEqual(_vorn_r_expr(elem=1, module_hash=H, local_index=0), 1)

    def test_unknown_element_is_only_logged(self):
        obj = Entry()
        rig.logs_start()
        self.assertIs(_vorn_r_expr(obj, H, 99), obj)
        logs = rig.logs_take()
        self.assertIn(("ERROR", "wrap_registry_elem: unknown module_hash=abc local_index=99"), logs)
        self.assertIs(_vorn_r_dict({"a": obj, "b": 1, "c": 2}).__class__, dict)  # untagged

    def test_signatures(self):
        self.assertEqual(str(inspect.signature(_vorn_r_expr)), "(elem, module_hash, local_index)")
        self.assertEqual(str(inspect.signature(_vorn_r_dict)), "(registry)")


class WhichRegistriesAreProxiedTest(Case):
    def test_left_alone(self):
        d = tagged_entries()
        proxy = _vorn_r_dict(tagged_entries())
        for label, value in [("not a dict", [handler_a]), ("untagged", {"a": 1, "b": Entry()}),
                             ("already proxied", proxy), ("kept elsewhere", d)]:
            with self.subTest(label):
                self.assertIs(_vorn_r_dict(value), value)

    def test_fresh_registry_types(self):
        class Keeps(dict):
            def extra(self):
                return 1

        class NoSlots(dict):
            __slots__ = ()

        class BookkeepingSlots(dict):
            __slots__ = ("__weakref__",)

        class OrderedKeeps(collections.OrderedDict):
            pass

        class OwnInit(dict):
            def __init__(self, name, entries):
                super().__init__(entries)
                self.name = name

        class OwnNew(dict):
            def __new__(cls, *args):
                return super().__new__(cls)

        class Slots(dict):
            __slots__ = ("label",)

        class Hooked(dict):
            def __init_subclass__(cls, **kw):
                raise AssertionError("subclass hook ran")

        class Meta(dict, metaclass=ABCMeta):
            pass

        def with_attribute():
            r = Keeps(tagged_entries())
            r.label = "x"
            return r

        # label, fresh registry, proxied
        cases = [
            ("dict", lambda: dict(tagged_entries()), True),
            ("subclass keeping dict.__init__", lambda: Keeps(tagged_entries()), True),
            ("empty slots", lambda: NoSlots(tagged_entries()), True),
            ("only bookkeeping slots", lambda: BookkeepingSlots(tagged_entries()), True),
            ("OrderedDict", lambda: collections.OrderedDict(tagged_entries()), True),
            ("OrderedDict subclass", lambda: OrderedKeeps(tagged_entries()), True),
            ("defaultdict", lambda: collections.defaultdict(list, tagged_entries()), True),
            ("own constructor", lambda: OwnInit("h", tagged_entries()), False),
            ("own allocator", lambda: OwnNew(tagged_entries()), False),
            ("slots", lambda: Slots(tagged_entries()), False),
            ("subclass hook", lambda: Hooked(tagged_entries()), False),
            ("metaclass", lambda: Meta(tagged_entries()), False),
            ("instance attributes", with_attribute, False),
            ("Counter", lambda: collections.Counter(tagged_entries()), False),
        ]
        for label, make, proxied in cases:
            with self.subTest(label):
                rig.logs_start()
                before = make()
                expected = dict(before)
                kind = type(before)
                del before
                out = _vorn_r_dict(make())
                logs = rig.logs_take()
                self.assertEqual(isinstance(out, VornProxyBase), proxied)
                self.assertIsInstance(out, kind)
                self.assertEqual(dict.items(out), expected.items())
                if proxied:
                    self.assertEqual(type(out).__bases__, (kind, VornProxyBase))
                else:
                    self.assertIs(type(out), kind)
                    self.assertTrue(any("not proxied" in m for _, m in logs), logs)

    def test_defaultdict_keeps_its_factory_and_missing_keys_record_the_new_value(self):
        r = _vorn_r_dict(collections.defaultdict(lambda: handler_b, {"a": _vorn_r_expr(handler_a, H, 0),
                                                                     "b": _vorn_r_expr(handler_b, H, 1),
                                                                     "c": _vorn_r_expr(Entry(), H, 2)}))
        self.assertIsInstance(r, VornProxyBase)
        self.assertIs(r["missing"], handler_b)  # created by the factory, as in the base class
        self.assertIn("missing", dict.keys(r))
        self.assertEqual(events(), ["element abc:1"])

    def test_one_class_per_registry_type(self):
        a, b = _vorn_r_dict(tagged_entries()), _vorn_r_dict(tagged_entries())
        c = _vorn_r_dict(collections.OrderedDict(tagged_entries()))
        self.assertIs(type(a), type(b))
        self.assertIsNot(type(a), type(c))
        self.assertEqual(type(a).__name__, "DictProxy")
        rig.fake_release()  # the session dropped its classes: the next registry builds anew
        tagged_entries()
        self.assertIsNot(type(_vorn_r_dict(tagged_entries())), type(a))

    def test_keyword_construction(self):
        cls = type(_vorn_r_dict(tagged_entries()))
        self.assertEqual(dict.items(cls(a=1)), {"a": 1}.items())
        self.assertEqual(dict.items(cls({"a": 1}, b=2)), {"a": 1, "b": 2}.items())


class RecordingTest(Case):
    def setUp(self):
        super().setUp()
        self.r = _vorn_r_dict(tagged_entries())
        events()

    def test_single_key_reads(self):
        r = self.r
        cases = [
            ("subscript", lambda: r["a"], ["element abc:0"]),
            ("get present", lambda: r.get("b"), ["element abc:1"]),
            ("get missing", lambda: r.get("zz"), []),
            ("get default tagged", lambda: r.get("zz", handler_b), ["element abc:1"]),
            ("get default untagged", lambda: r.get("zz", 5), []),
            ("in present", lambda: "a" in r, ["element abc:0"]),
            ("in missing", lambda: "zz" in r, []),
            ("untagged value", lambda: r["c"], []),
            ("len", lambda: len(r), []),
        ]
        for label, read, expected in cases:
            with self.subTest(label):
                read()
                self.assertEqual(events(), expected)
        with self.assertRaises(KeyError):
            r["zz"]
        self.assertEqual(events(), [])

    def test_whole_value_reads_record_the_registry(self):
        r = self.r
        plain = dict(tagged_entries())
        events()
        for label, read in [("iter", lambda: list(iter(r))), ("keys", r.keys), ("items", r.items),
                            ("values", r.values)]:
            with self.subTest(label):
                read()
                self.assertEqual(events(), ["full abc:0"])  # one each
        cases = [
            ("==", lambda: r == plain), ("== reflected", lambda: plain == r), ("!=", lambda: r != plain),
            ("repr", lambda: repr(r)), ("str", lambda: str(r)), ("reversed", lambda: list(reversed(r))),
            ("copy", r.copy), ("|", lambda: r | {}), ("| reflected", lambda: {} | r),
            ("pickle", lambda: pickle.dumps(r)), ("copy.copy", lambda: copy.copy(r)),
            ("json", lambda: json.dumps(r, default=repr)),
        ]
        for label, read, in cases:
            with self.subTest(label):
                read()
                # The first tagged value names the registry (copies may add element reads).
                self.assertIn("full abc:0", events())

    def test_helpers_check_their_arguments(self):
        g = type(self.r).items.__globals__
        get, full = g["_vorn_dx_member_get"], g["_vorn_dx_full"]
        with self.assertRaisesRegex(TypeError, "argument 'parent' must be type"):
            get(1, self.r, "a")
        with self.assertRaisesRegex(TypeError, "argument 'registry' must be dict"):
            full([])
        self.assertEqual(str(inspect.signature(g["_vorn_dx_member_get_default"])), "(parent, slf, key, default)")
        self.assertTrue(full.__doc__.startswith("Full-enumeration access"))
        self.assertIs(get(dict, self.r, "a"), handler_a)
        self.assertEqual(events(), ["element abc:0"])
        self.assertFalse(hasattr(rig, "_vorn_dx_full"))


class TransparencyTest(Case):
    """A proxied registry next to the plain registry it stands for."""

    def pairs(self):
        def make_default():
            return collections.defaultdict(list, tagged_entries())
        return [
            ("dict", lambda: dict(tagged_entries())),
            ("OrderedDict", lambda: collections.OrderedDict(reversed(list(tagged_entries().items())))),
            ("defaultdict", make_default),
        ]

    def test_same_answers(self):
        for label, make in self.pairs():
            plain, proxy = make(), _vorn_r_dict(make())
            self.assertIsInstance(proxy, VornProxyBase, label)
            checks = {
                "==": lambda d: d == make(),
                "!=": lambda d: d != {},
                "repr": repr,
                "order": lambda d: (list(d), list(d.items()), list(reversed(d))),
                "json": lambda d: json.dumps(d, default=lambda f: f.__name__),
                "isinstance dict": lambda d: isinstance(d, dict),
                "|": lambda d: (d | {"z": 1}, {"z": 1} | d),
                "len": len,
                "dict()": dict,
            }
            for name, check in checks.items():
                with self.subTest(label, check=name):
                    self.assertEqual(check(proxy), check(plain))

    def test_copies_and_pickles_are_the_registry_type(self):
        for label, make in self.pairs():
            plain = make()
            copies = {"copy.copy": copy.copy, "deepcopy": copy.deepcopy}
            for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                copies[f"pickle {protocol}"] = lambda d, p=protocol: pickle.loads(pickle.dumps(d, p))
            for name, make_copy in copies.items():
                with self.subTest(label, copy=name):
                    proxy = _vorn_r_dict(make())
                    out = make_copy(proxy)
                    self.assertIs(type(out), type(plain))
                    self.assertEqual(list(out.items()), list(plain.items()))
                    if isinstance(plain, collections.defaultdict):
                        self.assertIs(out.default_factory, list)
                    self.assertTrue(any(e.startswith("full abc:") for e in events()))

    def test_mutation_and_setdefault(self):
        for label, make in self.pairs():
            plain, proxy = make(), _vorn_r_dict(make())
            for d in (plain, proxy):
                d["new"] = 1
                d.setdefault("a", 2)
                d.setdefault("other", 3)
                d.pop("b")
                d |= {"z": 0}
            with self.subTest(label):
                self.assertEqual(list(dict.items(proxy)), list(dict.items(plain)))
                if isinstance(plain, collections.defaultdict):
                    self.assertEqual(proxy["fresh"], plain["fresh"])

    def test_yaml_refuses_a_proxy(self):
        # Documented difference: exact-type dispatch does not know the generated class.
        try:
            import yaml
        except ImportError:
            self.skipTest("yaml is not installed for this interpreter")
        proxy = _vorn_r_dict({"a": _vorn_r_expr(Entry(), H, 0), "b": _vorn_r_expr(Entry(), H, 1),
                              "c": _vorn_r_expr(Entry(), H, 2)})
        with self.assertRaisesRegex(yaml.representer.RepresenterError, "cannot represent an object"):
            yaml.safe_dump(proxy)

    def test_cycles_through_a_proxy_are_collected(self):
        proxy = _vorn_r_dict(tagged_entries())
        proxy["self"] = proxy
        gone = weakref.ref(proxy)
        del proxy
        gc.collect()
        self.assertIsNone(gone())


class ModuleCodeTest(Case):
    """Registries in imported modules, written as the registry pass writes them."""

    def setUp(self):
        super().setUp()
        self.tmp = tempfile.TemporaryDirectory()
        sys.path.insert(0, self.tmp.name)
        self.addCleanup(sys.path.remove, self.tmp.name)
        self.addCleanup(self.tmp.cleanup)

    def load(self, name, body):
        text = "from vorn.sensor.j4 import _vorn_r_dict, _vorn_r_expr\n" + textwrap.dedent(body)
        with open(os.path.join(self.tmp.name, name + ".py"), "w") as f:
            f.write(text.replace("H", str(H)))
        self.addCleanup(sys.modules.pop, name, None)
        return importlib.import_module(name)

    def test_literal_and_wrapped_registries(self):
        m = self.load("rig_registry_mod", """
            def a(): pass
            def b(): pass
            def c(): pass
            KEPT = []

            def keep(d):
                r = dict(d)
                KEPT.append(r)
                return r

            class Registry(dict):
                def __init__(self, name, entries):
                    super().__init__(entries)
                    self.name = name

            def passthrough(d):
                return d

            REGISTRY = _vorn_r_dict({
                "a": _vorn_r_expr(a, H, 0),
                "b": _vorn_r_expr(b, H, 1),
                "c": _vorn_r_expr(c, H, 2),
            })
            KEPT_X = _vorn_r_dict(keep(_vorn_r_dict({
                "a": _vorn_r_expr(a, H, 3),
                "b": _vorn_r_expr(b, H, 4),
                "c": _vorn_r_expr(c, H, 5),
            })))
            NAMED = _vorn_r_dict(Registry("h", _vorn_r_dict({
                "a": _vorn_r_expr(a, H, 0),
                "b": _vorn_r_expr(b, H, 1),
                "c": _vorn_r_expr(c, H, 2),
            })))
            PASSED = _vorn_r_dict(passthrough(_vorn_r_dict({
                "a": _vorn_r_expr(a, H, 0),
                "b": _vorn_r_expr(b, H, 1),
                "c": _vorn_r_expr(c, H, 2),
            })))
        """)
        self.assertIsInstance(m.REGISTRY, VornProxyBase)
        events()
        self.assertIs(m.REGISTRY["b"], m.b)
        self.assertEqual(events(), ["element abc:1"])
        # What an enclosing call kept is what the module holds: registrations reach it.
        self.assertIs(m.KEPT_X, m.KEPT[-1])
        m.KEPT_X["d"] = m.a
        self.assertIn("d", m.KEPT[-1])
        # A registry type with its own constructor is left as it is.
        self.assertIs(type(m.NAMED), m.Registry)
        self.assertEqual(m.NAMED.name, "h")
        self.assertIsInstance(m.PASSED, VornProxyBase)


if __name__ == "__main__":
    unittest.main()
