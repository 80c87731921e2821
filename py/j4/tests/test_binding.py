"""The binding layer and the error conversions between the engine and Python."""
import gc
import inspect
import sys
import threading
import unittest

import _j4_test as t

InternalError = t.internal_error_class()


class Bad(Exception):
    def __str__(self):
        raise RuntimeError("no text")


class Outer:
    class Inner(Exception):
        pass


class Interrupt(KeyboardInterrupt):
    pass


class ToPyErrTest(unittest.TestCase):
    def test_every_variant(self):
        # variant, text, number -> exact class, message
        cases = [
            ("Io", "", 2, OSError, "No such file or directory (os error 2)"),
            ("Io", "", 13, OSError, "Permission denied (os error 13)"),
            ("MasterDown", "sending results", 0, RuntimeError, "Master is Down when sending results"),
            ("Errno", "fork", 11, RuntimeError, "Error in fork: EAGAIN: Resource temporarily unavailable"),
            ("Generic", "outer", 0, RuntimeError, "outer: middle: inner cause"),
            ("Module", "no module named x", 0, ImportError, "Module error: no module named x"),
            ("Signaled", "", 0, KeyboardInterrupt, "Process was killed"),
            ("InitFailed", "", 0, KeyboardInterrupt, "Process was killed"),
            ("MsgDecode", "bad tag 7", 0, ValueError, "bad tag 7"),
            ("MsgBus", "connection closed", 0, OSError, "connection closed"),
        ]
        for variant, text, number, cls, message in cases:
            with self.subTest(variant, number=number):
                with self.assertRaises(BaseException) as cm:
                    t.raise_session_error(variant, text, number)
                self.assertIs(type(cm.exception), cls)
                self.assertEqual(cm.exception.args, (message,))

    def test_python_error_is_raised_unchanged(self):
        exc = LookupError("kept", 42)
        with self.assertRaises(LookupError) as cm:
            t.raise_session_error("Py", exc)
        self.assertIs(cm.exception, exc)

    def test_python_error_without_exception_is_an_internal_error(self):
        with self.assertRaises(InternalError):
            t.raise_session_error("PyEmpty")


class FromPyErrTest(unittest.TestCase):
    def test_exception_text(self):
        cases = [
            (ValueError("boom"), "ValueError: boom"),
            (Outer.Inner("x"), "Outer.Inner: x"),
            (Bad("y"), "Bad: <exception str() failed>"),
            (KeyError("k"), "KeyError: 'k'"),
        ]
        for exc, text in cases:
            with self.subTest(text):
                self.assertEqual(t.from_py_err(exc), ("Generic", text))

    def test_keyboard_interrupt_and_subclasses_are_signaled(self):
        for exc in (KeyboardInterrupt(), Interrupt("stop")):
            self.assertEqual(t.from_py_err(exc), ("Signaled", None))

    def test_traceback_is_appended(self):
        try:
            raise ValueError("boom")
        except ValueError as e:
            exc = e
        kind, text = t.from_py_err(exc)
        self.assertEqual(kind, "Generic")
        self.assertTrue(text.startswith("ValueError: boom: Traceback (most recent call last):\n"), text)
        self.assertIn("test_traceback_is_appended", text)

    def test_traceback_formatting_failure(self):
        class Refusing:
            def write(self, _):
                raise OSError("no writes")

        try:
            raise ValueError("boom")
        except ValueError as e:
            exc = e
        text = t.text_with_stream(exc, Refusing())
        prefix = "ValueError: boom (failed to format traceback: OSError: no writes; <traceback object at 0x"
        self.assertTrue(text.startswith(prefix), text)
        self.assertTrue(text.endswith(">)"), text)


class InternalErrorTest(unittest.TestCase):
    def test_class(self):
        self.assertTrue(issubclass(InternalError, BaseException))
        self.assertFalse(issubclass(InternalError, Exception))
        self.assertEqual(f"{InternalError.__module__}.{InternalError.__name__}", "vorn.sensor.j4.InternalError")

    def test_native_failures_become_the_internal_error(self):
        for call, text in [(lambda: t.raise_internal("broken"), "broken"),
                           (t.throw_std, "plain C++ failure")]:
            with self.assertRaises(InternalError) as cm:
                call()
            self.assertEqual(str(cm.exception), text)

    def test_failure_during_destruction_goes_to_the_unraisable_hook(self):
        seen = []
        old = sys.unraisablehook
        sys.unraisablehook = seen.append
        try:
            p = t.make_probe(True)
            del p
            gc.collect()
        finally:
            sys.unraisablehook = old
        self.assertEqual(len(seen), 1)
        self.assertIsInstance(seen[0].exc_value, InternalError)
        self.assertEqual(str(seen[0].exc_value), "probe broke while dropped")

    def test_owner_thread_check(self):
        p = t.make_probe(False)
        p.touch()
        errors = []

        def other():
            try:
                p.touch()
            except BaseException as e:  # the internal error is no Exception
                errors.append(e)

        th = threading.Thread(target=other)
        th.start()
        th.join()
        self.assertEqual(len(errors), 1)
        self.assertIsInstance(errors[0], InternalError)
        self.assertEqual(str(errors[0]), "Probe is unsendable, but sent to another thread")

    def test_user_error_carries_the_message(self):
        # The test module is a shared object of its own, so its class is a twin of the module's.
        with self.assertRaises(Exception) as cm:
            t.user_error("fix your config")
        cls = type(cm.exception)
        self.assertEqual(f"{cls.__module__}.{cls.__qualname__}", "vorn.sensor.j4.VornUserError")
        self.assertEqual(cls.__bases__, (Exception,))
        self.assertEqual(cm.exception.args, ("fix your config",))


class ArgumentsTest(unittest.TestCase):
    def test_signatures(self):
        self.assertEqual(str(inspect.signature(t.fastcall)), "(name, flag, count)")
        self.assertEqual(str(inspect.signature(t.kwonly)), "(*, early_config, session_hooks)")

    def test_accepted_forms(self):
        self.assertEqual(t.fastcall("a", True, 3), ("a", True, 3))
        self.assertEqual(t.fastcall("a", count=3, flag=False), ("a", False, 3))
        self.assertEqual(t.fastcall(count=-1, name="é", flag=True), ("é", True, -1))
        self.assertEqual(t.kwonly(session_hooks=2, early_config=1), (1, 2))

    def test_errors_name_the_parameter(self):
        cases = [
            (lambda: t.fastcall("a", True), TypeError, "fastcall() missing required argument 'count'"),
            (lambda: t.fastcall("a", True, 1, 2), TypeError,
             "fastcall() takes 3 positional arguments but 4 were given"),
            (lambda: t.fastcall("a", True, 1, other=1), TypeError,
             "fastcall() got an unexpected keyword argument 'other'"),
            (lambda: t.fastcall("a", True, 1, name="b"), TypeError,
             "fastcall() got multiple values for argument 'name'"),
            (lambda: t.fastcall("a", 1, 1), TypeError, "argument 'flag' must be bool, not int"),
            (lambda: t.fastcall(b"a", True, 1), TypeError, "argument 'name' must be str, not bytes"),
            (lambda: t.fastcall("a", True, "1"), TypeError, "argument 'count' must be int, not str"),
            (lambda: t.fastcall("a", True, 2**64), OverflowError, "argument 'count' does not fit in 64 bits"),
            (lambda: t.kwonly(1, 2), TypeError, "kwonly() takes 0 positional arguments but 2 were given"),
            (lambda: t.kwonly(early_config=1), TypeError,
             "kwonly() missing required keyword-only argument 'session_hooks'"),
        ]
        for call, cls, message in cases:
            with self.subTest(message):
                with self.assertRaises(cls) as cm:
                    call()
                self.assertEqual(str(cm.exception), message)


class GilTest(unittest.TestCase):
    def test_reference_dropped_off_the_lock_is_released_on_next_entry(self):
        obj = object()
        base = sys.getrefcount(obj)
        t.drop_off_gil(obj)
        t.noop()
        self.assertEqual(sys.getrefcount(obj), base)

    def test_engine_thread_calls_python_under_the_guard(self):
        seen = []
        t.call_from_thread(lambda: seen.append(threading.get_ident()))
        self.assertEqual(len(seen), 1)
        self.assertNotEqual(seen[0], threading.get_ident())


if __name__ == "__main__":
    unittest.main()
