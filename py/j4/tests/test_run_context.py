"""RunContext over real threads, asyncio loops (C and Python task types) and twisted
inline-callbacks chains, with the module's copy in the coverage fixture."""
import asyncio
import asyncio.tasks
import subprocess
import sys
import threading
import types
import unittest

import _j4_test
import cov_fixture

j4 = cov_fixture.j4
RunContext = j4.RunContext
VornAssertionError = __import__("vorn.sensor.errors", fromlist=["VornAssertionError"]).VornAssertionError


class _Worker:
    force_test_error = None


def _plugin_worker():
    """A stand-in for the plugin's test session module, as assert_mark reaches it."""
    worker = _Worker()
    mod = types.ModuleType("vorn.pytest.test_session")
    mod.TestSession = types.SimpleNamespace(instance=types.SimpleNamespace(worker=worker))
    sys.modules["vorn.pytest.test_session"] = mod
    return worker


class RunContextTest(unittest.TestCase):
    def test_without_a_session(self):
        # The installed module in a fresh interpreter: no process coverage, no main root.
        script = ("import vorn.sensor.j4 as j4\n"
                  "for f in (j4.RunContext.current, j4.RunContext.main_root):\n"
                  "    try:\n        f()\n    except RuntimeError as e:\n        print(e)\n"
                  "print(j4.RunContext.check_is_concurrent(), j4.SpanType.TEST_CALL, j4.SpanType.__name__)\n")
        r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.stdout.splitlines(), ["no vorn session in this process", "no vorn main root in this process",
                                                 "False test.call SpanType"], r.stderr)

    def test_current_is_stable_and_per_thread(self):
        a = RunContext.current()
        self.assertIs(a, RunContext.current())
        self.assertEqual(repr(a), "RunContext(no task context)")
        seen = []

        def spawn():
            t = threading.Thread(target=lambda: seen.append(RunContext.current()))
            t.start()
            t.join(30)
            return RunContext.current()

        child = RunContext.create_from_current()
        self.assertIs(child.run(spawn), child)
        self.assertIsNot(seen[0], child)  # the thread has its own current context

    def test_run_installs_and_restores(self):
        outer = RunContext.current()
        child = RunContext.create_from_current()
        self.assertIs(child.run(RunContext.current), child)
        self.assertIs(RunContext.current(), outer)

        def boom():
            raise KeyError("x")
        with self.assertRaises(KeyError):
            child.run(boom)
        self.assertIs(RunContext.current(), outer)
        self.assertEqual(child.run(lambda a, b=0: a + b, 1, b=2), 3)

    def test_class_attributes_and_signatures(self):
        self.assertEqual((RunContext.NODE_MUTEX_MARK, RunContext.MAIN_WORKER_MARK, RunContext.RUN_CONTEXT_BAGGAGE),
                         ("node_mutex", "main_worker", "vorn.run_context"))
        self.assertEqual(RunContext.run.__text_signature__, "($self, func, /, *args, **kwargs)")
        with self.assertRaises(TypeError):
            RunContext()
        with self.assertRaisesRegex(TypeError, "mark_name"):
            RunContext.current().has_mark(1)

    def test_task_properties(self):
        cases = [  # worker, is_main, flags -> scope_key, suffix, looping, setup
            (7, False, 0, 7, "_jw07", False, False),
            (123, False, 4, 123, "_jw123", True, False),
            (0, True, 1, None, "_jw00", False, True),
            (3, True, 2, None, "_jw03", False, True),
        ]
        for worker, is_main, flags, key, suffix, looping, setup in cases:
            with self.subTest(worker=worker):
                ctx = _j4_test.cov_task(worker, is_main, [], flags)
                self.assertEqual((ctx.worker_num, ctx.is_main, ctx.scope_key, ctx.worker_suffix),
                                 (worker, is_main, key, suffix))
                self.assertEqual((ctx.in_looping_call, ctx.in_setup_or_teardown), (looping, setup))
        bare = RunContext.create_from_current()
        self.assertEqual((bare.worker_num, bare.is_main, bare.scope_key, bare.worker_suffix, bare.node_mutex),
                         (None, False, None, None, False))
        self.assertEqual(bare.take_violations(), [])

    def test_marks(self):
        ctx = _j4_test.cov_task(2, True, ["node_mutex", "db"])
        self.assertEqual(repr(ctx), 'RunContext(worker_num=2, is_main=true, markers=["node_mutex", "db"])')
        self.assertFalse(ctx.has_mark("main_worker"))
        self.assertIsNone(ctx.assert_main_worker("flow"))  # node_mutex implies the main worker
        self.assertTrue(ctx.node_mutex)
        self.assertTrue(ctx.node_mutex)
        self.assertTrue(ctx.is_mark_active("db"))
        self.assertFalse(ctx.is_mark_active("other"))
        self.assertIsNone(ctx.warn_unconsumed_marks("t"))
        self.assertEqual(repr(_j4_test.cov_task(1, False, [])),
                         "RunContext(worker_num=1, is_main=false, markers=[])")

    def test_violations_are_taken_once(self):
        ctx = _j4_test.cov_task(1, False, [])
        _j4_test.cov_violation(ctx, "wrote /x")
        _j4_test.cov_violation(ctx, "wrote /y")
        self.assertEqual(ctx.take_violations(), ["wrote /x", "wrote /y"])
        self.assertEqual(ctx.take_violations(), [])

    def test_assert_mark_outcomes(self):
        message = "Pytest mark 'main_worker' required but not set on test, flow: f"
        # A test process with a task: raised, and the plugin's worker told.
        worker = _plugin_worker()
        ctx = _j4_test.cov_task(1, False, [])
        with self.assertRaises(VornAssertionError) as e:
            ctx.assert_main_worker("f")
        self.assertEqual(str(e.exception), message)
        self.assertIs(worker.force_test_error, e.exception)
        # No task: raised, nobody told.
        worker = _plugin_worker()
        with self.assertRaises(VornAssertionError):
            RunContext.create_from_current().assert_mark("main_worker", "f")
        self.assertIsNone(worker.force_test_error)
        # An application process: without a task only a warning, with one raised.
        _j4_test.cov_app_session(True)
        try:
            self.assertIsNone(RunContext.create_from_current().assert_mark("main_worker", "f"))
            with self.assertRaises(VornAssertionError):
                ctx.assert_mark("main_worker", "f")
            self.assertIsNone(worker.force_test_error)
            self.assertTrue(RunContext.check_is_concurrent())
        finally:
            _j4_test.cov_app_session(False)
        self.assertFalse(RunContext.check_is_concurrent())


_orig_handle_run = asyncio.events.Handle._run


class _Handle(asyncio.events.Handle):
    """asyncio's handle with room for the binding (the plugin's patch does the same)."""
    __slots__ = ("__dict__",)

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        j4.init_asyncio_handle(self)

    def _run(self):
        return j4.run_asyncio_handle(self, _orig_handle_run)


class AsyncioTest(unittest.TestCase):
    def run_loop(self, task_type, main):
        """Runs `main()` on a fresh loop whose task factory goes through create_asyncio_task
        and init_asyncio_task with `task_type` (None: the loop's default factory)."""
        loop = asyncio.new_event_loop()
        saved = asyncio.events.Handle
        asyncio.events.Handle = _Handle
        try:
            if task_type is not None:
                def orig_create(loop, coro, **kwargs):
                    task = task_type.__new__(task_type)
                    j4.init_asyncio_task(task_type.__init__, task, coro, dict(kwargs, loop=loop))
                    return task

                loop.set_task_factory(lambda loop, coro, **kw: j4.create_asyncio_task(orig_create, loop, coro, kw))
            return loop.run_until_complete(main())
        finally:
            asyncio.events.Handle = saved
            loop.close()

    def test_task_steps_see_the_creators_task(self):
        for task_type in (asyncio.tasks._CTask, asyncio.tasks._PyTask):
            with self.subTest(task_type=task_type.__module__):
                ctx = _j4_test.cov_task(5, False, ["m"])
                seen = []

                async def worker(tag):
                    seen.append((tag, RunContext.current()))
                    await asyncio.sleep(0)
                    seen.append((tag, RunContext.current()))

                async def main():
                    await asyncio.gather(asyncio.ensure_future(worker("a")), asyncio.ensure_future(worker("b")))

                ctx.run(self.run_loop, task_type, main)
                by_tag = {}
                for tag, rc in seen:
                    self.assertEqual(rc.worker_num, 5)
                    by_tag.setdefault(tag, set()).add(id(rc))
                self.assertEqual([len(v) for v in by_tag.values()], [1, 1])  # one context per task
                self.assertNotEqual(by_tag["a"], by_tag["b"])

    def test_nested_create_task_in_a_factory(self):
        inner_seen = []

        async def inner():
            inner_seen.append(RunContext.current())

        def orig_create(loop, coro, **kwargs):
            # The factory makes another task first: it gets its own context.
            nested = j4.create_asyncio_task(lambda l, c: asyncio.tasks._PyTask(c, loop=l), loop, inner(), {})
            outer = asyncio.tasks._PyTask.__new__(asyncio.tasks._PyTask)
            j4.init_asyncio_task(asyncio.tasks._PyTask.__init__, outer, coro, dict(kwargs, loop=loop))
            self.assertIsNot(nested.vorn_run_context, outer.vorn_run_context)
            return outer

        async def main():
            pass

        loop = asyncio.new_event_loop()
        try:
            task = j4.create_asyncio_task(orig_create, loop, main(), {})
            loop.run_until_complete(task)
            loop.run_until_complete(asyncio.sleep(0))
        finally:
            loop.close()
        self.assertIsInstance(task.vorn_run_context, RunContext)

    def test_plain_callbacks_get_their_own_child(self):
        seen = []

        async def main():
            loop = asyncio.get_running_loop()
            here = RunContext.current()
            fut = loop.create_future()
            loop.call_soon(lambda: (seen.append(RunContext.current()), fut.set_result(None)))
            await fut
            self.assertIs(RunContext.current(), here)
            return here

        for task_type in (None, asyncio.tasks._CTask):
            with self.subTest(task_type=task_type):
                seen.clear()
                here = self.run_loop(task_type, main)
                self.assertIsNot(seen[0], here)

    def test_unbound_handle_runs_nothing(self):
        ran = []
        handle = types.SimpleNamespace(_callback=lambda: ran.append(1))
        with self.assertRaisesRegex(RuntimeError, "vorn: an asyncio handle runs without its vorn_run_context"):
            j4.run_asyncio_handle(handle, lambda h: h._callback())
        self.assertEqual(ran, [])
        with self.assertRaisesRegex(TypeError, "kwargs"):
            j4.create_asyncio_task(lambda *a: None, None, None, [])
        with self.assertRaises(AttributeError):
            j4.init_asyncio_handle(object())
        handle.vorn_run_context = 3
        with self.assertRaises(TypeError):
            j4.run_asyncio_handle(handle, lambda h: None)


try:
    from twisted.internet import defer
except ImportError:
    defer = None


@unittest.skipIf(defer is None, "twisted is installed for Debian's interpreter only")
class TwistedTest(unittest.TestCase):
    def test_chain_steps_share_the_first_steps_child(self):
        orig = defer._inlineCallbacks
        defer._inlineCallbacks = lambda *args: j4.run_inline_callbacks_step(orig, args)
        try:
            seen = []
            waiting = defer.Deferred()

            @defer.inlineCallbacks
            def chain():
                seen.append(RunContext.current())
                yield waiting
                seen.append(RunContext.current())

            ctx = _j4_test.cov_task(9, False, [])
            d = ctx.run(chain)
            waiting.callback(None)  # the second step runs from outside any run()
            self.assertTrue(d.called)
        finally:
            defer._inlineCallbacks = orig
        self.assertIs(seen[0], seen[1])
        self.assertIsNot(seen[0], ctx)
        self.assertEqual(seen[0].worker_num, 9)
        with self.assertRaisesRegex(TypeError, "args"):
            j4.run_inline_callbacks_step(orig, [1, 2, 3])
        with self.assertRaises(IndexError):
            j4.run_inline_callbacks_step(orig, (1, 2))


if __name__ == "__main__":
    unittest.main()
