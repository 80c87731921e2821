"""The module proxy: every access reaches the module as it is now; reads of names bound to
values of the module are recorded as symbol reads of the running code."""
import gc
import sys
import threading
import types
import unittest
import weakref
from unittest import mock

import _vorn_j4_rig as rig
from vorn.sensor.j4 import PyObjectProxy

NAME = "rig_proxied_mod"
KINDS = {"handler": "value", "Widget": "value", "LIMIT": "immutable", "alias": "alias:handler",
         "broken": "broken", "dynamic": "value", "helper": "static"}


def make_module():
    m = types.ModuleType(NAME)
    exec(
        "def handler(): return 'real'\n"
        "class Widget: pass\n"
        "LIMIT = 10\n"
        "alias = handler\n"
        "broken = None\n"
        "def helper(): pass\n"
        "extra = 1\n"
        "_vorn_marker = 1\n"
        "def __getattr__(name):\n"
        "    if name == 'lazy':\n"
        "        return 42\n"
        "    raise AttributeError(f'module {__name__!r} has no attribute {name!r}')\n",
        m.__dict__)
    # A key built at run time: the namespace holds a str that is not interned.
    m.__dict__["".join(["dyn", "amic"])] = m.handler
    return m


class Case(unittest.TestCase):
    def setUp(self):
        rig.fake_reset()
        self.module = make_module()
        sys.modules[NAME] = self.module
        self.addCleanup(sys.modules.pop, NAME, None)
        rig.logs_start()
        self.proxy = rig.module_proxy(self.module, KINDS)
        self.build_logs = rig.logs_take()
        rig.fake_symbols()

    def reads(self):
        return rig.fake_symbols()


class ReadTest(Case):
    def test_reads(self):
        p, m = self.proxy, self.module
        built = "".join(["hand", "ler"])  # never interned
        # label, read, value expected, symbols recorded
        cases = [
            ("function", lambda: p.handler, m.handler, [f"{NAME}.handler"]),
            ("class", lambda: p.Widget, m.Widget, [f"{NAME}.Widget"]),
            ("immutable value", lambda: p.LIMIT, 10, []),
            ("alias records its target", lambda: p.alias, m.handler, [f"{NAME}.handler"]),
            ("broken binding", lambda: p.broken, None, []),
            ("namespace key not interned", lambda: p.dynamic, m.handler, [f"{NAME}.dynamic"]),
            ("name not interned", lambda: getattr(p, built), m.handler, [f"{NAME}.handler"]),
            ("special in namespace", lambda: p.__name__, NAME, []),
            ("special not in namespace", lambda: p.__class__, types.ModuleType, []),
            ("module __getattr__", lambda: p.lazy, 42, []),
            ("unknown to the analysis", lambda: p.extra, 1, []),
        ]
        for label, read, value, symbols in cases:
            with self.subTest(label):
                self.assertEqual(read(), value)
                self.assertEqual(self.reads(), symbols)
        p.handler, p.handler, p.handler
        self.assertEqual(self.reads(), [f"{NAME}.handler"])  # once however often
        self.assertIsInstance(p, types.ModuleType)
        self.assertIsInstance(p, PyObjectProxy)
        self.assertEqual(rig.fake_lock_depth(), 0)

    def test_reads_follow_the_module_now(self):
        p, m = self.proxy, self.module
        m.added_later = 5
        self.assertEqual(p.added_later, 5)
        with mock.patch(f"{NAME}.handler") as patched:
            self.assertIs(p.handler, patched)
            p.handler()
            patched.assert_called_once()
        self.assertEqual(p.handler(), "real")
        with mock.patch.object(p, "handler", return_value="through the proxy"):
            self.assertEqual(m.handler(), "through the proxy")
        self.assertEqual(p.handler(), "real")
        self.assertEqual(self.reads(), [f"{NAME}.handler"])

    def test_monkeypatch(self):
        try:
            from _pytest.monkeypatch import MonkeyPatch
        except ImportError:
            self.skipTest("pytest is not installed for this interpreter")
        mp = MonkeyPatch()
        mp.setattr(self.proxy, "handler", lambda: "patched")
        mp.setattr(f"{NAME}.Widget", int)
        self.assertEqual((self.module.handler(), self.proxy.Widget), ("patched", int))
        mp.undo()
        self.assertEqual((self.proxy.handler(), self.proxy.Widget), ("real", self.module.Widget))

    def test_missing_attribute_keeps_the_module_error(self):
        with self.assertRaisesRegex(AttributeError, "has no attribute 'nothing'") as caught:
            self.proxy.nothing
        self.assertEqual(caught.exception.args, (f"module {NAME!r} has no attribute 'nothing'",))
        del self.module.__getattr__
        with self.assertRaises(AttributeError) as caught:
            self.proxy.nothing
        self.assertEqual(str(caught.exception), f"module {NAME!r} has no attribute 'nothing'")
        self.assertEqual(caught.exception.name, "nothing")
        self.assertIs(caught.exception.obj, self.module)

    def test_no_collector(self):
        for reports, expected in [(True, [("WARNING", "Cannot record access to symbol, no active collector: "
                                                     f"{NAME}.handler")]), (False, [])]:
            with self.subTest(reports=reports):
                rig.fake_reset(collector=False, reports=reports)
                rig.logs_start()
                self.assertIs(self.proxy.handler, self.module.handler)
                self.assertEqual([r for r in rig.logs_take() if r[0] == "WARNING"], expected)
                self.assertEqual(self.reads(), [])

    def test_name_must_be_a_str(self):
        cls = type(self.proxy)
        with self.assertRaisesRegex(TypeError, "argument 'name' must be str, not int"):
            cls.__getattribute__(self.proxy, 1)
        with self.assertRaisesRegex(TypeError, "argument 'name' must be str, not int"):
            cls.__setattr__(self.proxy, 1, 2)
        with self.assertRaisesRegex(TypeError, "argument 'name' must be str, not int"):
            cls.__delattr__(self.proxy, 1)


class WriteTest(Case):
    def test_write_and_delete(self):
        p, m = self.proxy, self.module

        def other():
            return "other"

        p.handler = other
        self.assertIs(m.handler, other)
        self.assertIs(p.handler, other)
        self.assertEqual(self.reads(), [f"{NAME}.handler"])  # the name keeps its symbol
        p.fresh = 1
        self.assertEqual((m.fresh, p.fresh), (1, 1))
        del p.handler
        self.assertFalse(hasattr(m, "handler"))
        with self.assertRaisesRegex(AttributeError, "has no attribute 'handler'"):
            p.handler
        self.assertNotIn("handler", dir(p))
        self.reads()
        p.handler = other
        self.assertIs(p.handler, other)
        self.assertEqual(self.reads(), [])  # created anew: no symbol
        with self.assertRaises(AttributeError):
            del p.never_there

    def test_module_getattr_writing_through_the_proxy(self):
        # The fallback lookup runs the module's hook, which writes through the proxy.
        p, m = self.proxy, self.module

        def hook(name):
            p.cached = name
            return name

        m.__getattr__ = hook
        self.assertEqual(p.anything, "anything")
        self.assertEqual(m.cached, "anything")


class DirTest(Case):
    def test_lists_the_module_names(self):
        self.module.direct = 1
        self.assertEqual(dir(self.proxy), dir(self.module))
        self.assertIn("direct", dir(self.proxy))
        self.assertEqual(self.reads(), sorted(f"{NAME}.{n}" for n in ("handler", "Widget", "dynamic")))

    def test_no_collector(self):
        rig.fake_reset(collector=False)
        rig.logs_start()
        self.assertEqual(dir(self.proxy), dir(self.module))
        self.assertIn(("WARNING", f"Cannot record access to entire object, no active collector: {NAME}"),
                      rig.logs_take())


class ConstructionTest(Case):
    def test_logs(self):
        debug = [m for level, m in self.build_logs if level == "DEBUG"]
        self.assertIn(f"Live module member not detected statically: {NAME}.extra", debug)
        for quiet in ("helper", "__name__", "__getattr__", "_vorn_marker"):
            self.assertNotIn(f"Live module member not detected statically: {NAME}.{quiet}", debug)
        m = types.ModuleType("rig_odd_keys")
        m.__dict__[1] = "x"
        rig.logs_start()
        rig.module_proxy(m, {})
        self.assertIn(("WARNING", "non-string attribute name found in object __dict__: 1"), rig.logs_take())

    def test_errors(self):
        m = types.ModuleType("rig_bad_key")
        m.__dict__["\udc80"] = 1
        with self.assertRaises(UnicodeEncodeError):
            rig.module_proxy(m, {})

        class NoDict:
            __slots__ = ()
            __name__ = "nodict"

        with self.assertRaises(AttributeError):
            rig.module_proxy(NoDict(), {})

    def test_class_cannot_be_made_or_subclassed(self):
        with self.assertRaises(TypeError):
            PyObjectProxy()
        with self.assertRaises(TypeError):
            type("Sub", (PyObjectProxy,), {})
        self.assertEqual(PyObjectProxy.__name__, "PyObjectProxy")


class ThreadsAndGcTest(Case):
    def test_two_threads_reading_and_writing(self):
        rig.fake_reset(yield_on_lock=True)  # every operation lets the other thread in
        p, m = self.proxy, self.module
        errors = []
        stop = threading.Event()

        def reader():
            try:
                while not stop.is_set():
                    p.handler, p.Widget, p.LIMIT
                    try:
                        p.flip
                    except AttributeError:
                        pass
                    dir(p)
            except BaseException as e:  # noqa: BLE001 - the test reports whatever escaped
                errors.append(e)

        def writer():
            try:
                for i in range(2000):
                    p.handler = m.Widget if i % 2 else m.alias
                    p.flip = i
                    del p.flip
            except BaseException as e:  # noqa: BLE001
                errors.append(e)
            finally:
                stop.set()

        threads = [threading.Thread(target=reader), threading.Thread(target=reader), threading.Thread(target=writer)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(errors, [])
        self.assertEqual(rig.fake_lock_depth(), 0)
        self.assertIn(f"{NAME}.handler", self.reads())

    def test_cycles_through_a_proxy_are_collected(self):
        m, p = self.module, self.proxy
        m.me = p  # module -> namespace -> proxy -> module
        sys.modules.pop(NAME)
        gone = weakref.ref(m)
        del m, p, self.module, self.proxy
        gc.collect()
        self.assertIsNone(gone())


if __name__ == "__main__":
    unittest.main()
