"""The installed module: registration, names, the exception class, import side effects."""
import inspect
import os
import subprocess
import sys
import textwrap
import unittest

import vorn.sensor.j4
import vorn.sensor.j4.j4 as j4

# Every name of the finished module, in registration order; the module registers those whose
# component exists, in this order.
ALL_NAMES = [
    "AppSessionJ4", "is_entrypoint_in_repo", "TestSessionJ4", "SpanResult", "SpanType",
    "PyObjectProxy", "trace_callback_module_level", "trace_callback_callable",
    "create_asyncio_task", "init_asyncio_handle", "init_asyncio_task", "run_asyncio_handle",
    "run_inline_callbacks_step", "RunContext", "Dag", "EarlyInit", "Task", "isolate_path",
    "share_path", "_vorn_r_expr", "_vorn_r_dict", "VornProxyBase", "__vorn_hook_class__",
    "get_original_code", "VornUserError",
]
REGISTERED_NOW = ["AppSessionJ4", "is_entrypoint_in_repo", "Dag", "EarlyInit", "Task", "TestSessionJ4", "SpanResult", "SpanType", "PyObjectProxy", "trace_callback_module_level",
                  "trace_callback_callable",
                  "create_asyncio_task", "init_asyncio_handle", "init_asyncio_task", "run_asyncio_handle",
                  "run_inline_callbacks_step", "RunContext", "isolate_path", "share_path", "_vorn_r_expr", "_vorn_r_dict", "VornProxyBase",
                  "__vorn_hook_class__", "get_original_code", "VornUserError"]

SIGNATURES = {
    "is_entrypoint_in_repo": "(entrypoint, is_module)",
    "trace_callback_module_level": "(probe)",
    "trace_callback_callable": "(probe)",
    "create_asyncio_task": "(orig_create_task, event_loop, coro, kwargs)",
    "init_asyncio_handle": "(handle)",
    "init_asyncio_task": "(orig_init, asyncio_task, coro, kwargs)",
    "run_asyncio_handle": "(handle, orig_run)",
    "run_inline_callbacks_step": "(orig_inline_callbacks, args)",
    "isolate_path": "(pattern)",
    "share_path": "(pattern)",
    "_vorn_r_expr": "(elem, module_hash, local_index)",
    "_vorn_r_dict": "(registry)",
    "__vorn_hook_class__": "(cls, module_hash, lineno)",
    "get_original_code": "(code)",
}

UNREGISTERED = ["CoverageSpanRef", "SpanJ4", "ProbeJ4", "PytestItem", "ThreadFunc", "NewHook",
                "InitHook", "InternalError"]


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=60)


class RegistrationTest(unittest.TestCase):
    def test_all_lists_the_registered_names_in_table_order(self):
        self.assertEqual(j4.__all__, [n for n in ALL_NAMES if n in REGISTERED_NOW])
        self.assertEqual(j4.__all__, [n for n in ALL_NAMES if hasattr(j4, n)])
        self.assertEqual(j4.__doc__, "Python module entry point.")
        self.assertEqual(j4.__name__, "vorn.sensor.j4.j4")

    def test_package_reexports_every_name(self):
        self.assertEqual(vorn.sensor.j4.__all__, j4.__all__)
        for name in j4.__all__:
            self.assertIs(getattr(vorn.sensor.j4, name), getattr(j4, name), name)

    def test_unregistered_classes_are_not_attributes(self):
        for name in UNREGISTERED:
            self.assertFalse(hasattr(j4, name), name)

    def test_functions_carry_their_signatures_and_belong_to_the_module(self):
        for name, sig in SIGNATURES.items():
            fn = getattr(j4, name, None)
            if fn is None:
                continue
            with self.subTest(name):
                self.assertEqual(str(inspect.signature(fn)), sig)
                self.assertEqual(fn.__module__, j4.__name__)

    def test_class_type_names(self):
        self.assertEqual(j4.SpanResult.__name__, "SpanResult")
        self.assertEqual(repr(j4.SpanResult), "<class 'SpanResult'>")  # no package in front
        with self.assertRaises(TypeError):
            type("Sub", (j4.SpanResult,), {})

    def test_test_session_class(self):
        cls = j4.TestSessionJ4
        self.assertEqual(repr(cls), "<class 'TestSessionJ4'>")
        self.assertEqual(cls.__text_signature__, "(*, early_config, session_hooks)")
        with self.assertRaises(TypeError):
            type("Sub", (cls,), {})
        for kwargs in ({}, {"early_config": None}, {"session_hooks": None}):
            with self.subTest(kwargs=kwargs), self.assertRaises(TypeError):
                cls(**kwargs)
        with self.assertRaises(TypeError):
            cls(None, None)  # keyword-only
        # The shared session and span methods, with the class's own start_otel_span.
        for name in ("finish_load", "run", "get_exit_status", "should_instrument", "log", "start_span",
                     "finish_span", "add_called_span", "finish_otel_span"):
            self.assertTrue(callable(getattr(cls, name)), name)
        self.assertEqual(cls.start_otel_span.__text_signature__, "($self, otel_span, _py_baggage)")

    def test_proxy_classes(self):
        self.assertEqual(repr(j4.VornProxyBase), "<class 'VornProxyBase'>")
        self.assertEqual(j4.VornProxyBase.__bases__, (object,))
        self.assertEqual(j4.VornProxyBase.__basicsize__, object.__basicsize__)
        both = type("Both", (dict, j4.VornProxyBase), {})  # combines with any dictionary type
        self.assertEqual(both(a=1), {"a": 1})
        self.assertEqual(repr(j4.PyObjectProxy), "<class 'PyObjectProxy'>")
        with self.assertRaises(TypeError):
            type("Sub", (j4.PyObjectProxy,), {})
        with self.assertRaises(TypeError):
            j4.PyObjectProxy()

    def test_registry_helpers_need_the_live_session(self):
        self.assertEqual(j4._vorn_r_dict([1]), [1])  # not a dictionary: before the session
        for call in (lambda: j4._vorn_r_expr(object(), 1, 0), lambda: j4._vorn_r_dict({"a": 1})):
            with self.assertRaises(BaseException) as caught:
                call()
            self.assertNotIsInstance(caught.exception, Exception)
            self.assertEqual(type(caught.exception).__name__, "InternalError")
            self.assertEqual(str(caught.exception), "SessionJ4 not installed")

    def test_class_hooks_need_the_live_session(self):
        code = (lambda: None).__code__
        for call in (lambda: j4.__vorn_hook_class__(int, 1, 1), lambda: j4.get_original_code(code)):
            with self.assertRaises(BaseException) as caught:
                call()
            self.assertEqual(type(caught.exception).__name__, "InternalError")
            self.assertEqual(str(caught.exception), "SessionJ4 not installed")
        with self.assertRaises(TypeError):
            j4.get_original_code(5)
        with self.assertRaises(OverflowError):
            j4.__vorn_hook_class__(int, -1, 1)

    def test_user_error_is_a_plain_exception_with_a_dotted_name(self):
        err = j4.VornUserError
        self.assertEqual(err.__bases__, (Exception,))
        self.assertFalse(issubclass(err, (RuntimeError, ValueError)))
        self.assertEqual(f"{err.__module__}.{err.__qualname__}", "vorn.sensor.j4.VornUserError")
        self.assertIsNone(err.__doc__)
        self.assertEqual(str(err("the message")), "the message")

    def test_reimport_reuses_types_and_exception(self):
        span_result, user_error = j4.SpanResult, j4.VornUserError
        code = """
            import sys, importlib
            import vorn.sensor.j4.j4 as a
            first = (a.SpanResult, a.VornUserError)
            del sys.modules["vorn.sensor.j4.j4"]
            b = importlib.import_module("vorn.sensor.j4.j4")
            assert b is not a
            assert (b.SpanResult, b.VornUserError) == first
            assert b.__all__ == a.__all__
            print("ok")
        """
        r = run_python(code)
        self.assertEqual(r.stdout.strip(), "ok", r.stderr)
        self.assertIs(j4.SpanResult, span_result)
        self.assertIs(j4.VornUserError, user_error)


class DistributionTest(unittest.TestCase):
    def test_installed_wheel_answers_version_and_loads_its_pytest_plugin(self):
        import importlib.metadata as metadata

        self.assertTrue(metadata.version("vorn"))
        eps = metadata.distribution("vorn").entry_points
        [plugin] = [ep for ep in eps if ep.group == "pytest11"]
        self.assertEqual((plugin.name, plugin.value), ("vorn", "vorn.pytest.plugin"))
        plugin.load()
        self.assertIn("site-packages", j4.__file__)


class ImportSideEffectsTest(unittest.TestCase):
    def test_import_starts_no_thread_and_leaves_no_file_open(self):
        code = """
            import os
            def state():
                return sorted(os.listdir("/proc/self/task")), sorted(os.listdir("/proc/self/fd"))
            import vorn, vorn.sensor  # pure-Python parents: not the module's doing
            before = state()
            import vorn.sensor.j4.j4
            after = state()
            print(before == after, before, after)
        """
        r = run_python(code)
        self.assertTrue(r.stdout.startswith("True"), r.stdout + r.stderr)


def run_in_second_interpreter(code):
    """Runs code in a sub-interpreter that shares the main one's GIL but accepts only
    extensions declared safe for it; None when the interpreter cannot make one."""
    if sys.version_info >= (3, 13):
        import _interpreters

        config = _interpreters.new_config("isolated")
        config.gil = "shared"
        interp = _interpreters.create(config)
        try:
            _interpreters.run_string(interp, code)
        finally:
            _interpreters.destroy(interp)
        return True
    try:
        import _testcapi
    except ImportError:
        return None
    _testcapi.run_in_subinterp_with_config(
        code, use_main_obmalloc=False, allow_fork=False, allow_exec=False, allow_threads=True,
        allow_daemon_threads=False, check_multi_interp_extensions=True, gil=1)  # 1: shared
    return True


@unittest.skipIf(sys.version_info < (3, 12), "3.10 and 3.11 declare no sub-interpreter support")
class SubInterpreterTest(unittest.TestCase):
    def test_second_interpreter_cannot_import(self):
        rfd, wfd = os.pipe()
        code = textwrap.dedent(f"""
            import os
            try:
                import vorn.sensor.j4.j4
                result = "imported"
            except ImportError as e:
                result = "ImportError: " + str(e)
            os.write({wfd}, result.encode())
        """)
        try:
            if run_in_second_interpreter(code) is None:
                self.skipTest("no way to start a sub-interpreter here")
        finally:
            os.close(wfd)
        with os.fdopen(rfd) as f:
            result = f.read()
        self.assertEqual(result, "ImportError: module vorn.sensor.j4.j4 does not support loading in subinterpreters")


if __name__ == "__main__":
    unittest.main()
