"""Early initialisation: Dag and Task built and run here, EarlyInit forking a real child over the
coverage fixture's session and merging its coverage back."""
import os
import signal
import tempfile
import threading
import time
import unittest

import _j4_test as t
import cov_fixture

j4 = cov_fixture.j4
InternalError = t.internal_error_class()
# GCC's AddressSanitizer can leave its allocator lock held in a forked child.
from sanitizer import ASAN

INVALID = "invalid name '{}': a name is not empty, has no '.' and does not start with '_'"


class DagTest(unittest.TestCase):
    def test_names(self):
        dag = t.early_dag()
        self.assertTrue(dag.is_empty())
        for name in ["", "a.b", "_x"]:
            with self.subTest(name=name), self.assertRaises(ValueError) as cm:
                dag.add_task(name, None, False)
            self.assertEqual(str(cm.exception), INVALID.format(name))
        task = dag.add_task("warm", None, False)
        self.assertFalse(dag.is_empty())
        with self.assertRaises(ValueError) as cm:
            dag.add_task("warm", None, True)
        self.assertEqual(str(cm.exception), "duplicate name 'warm'")
        self.assertEqual(task.path, "warm")
        self.assertEqual(repr(task), "Task(warm)")
        for bad in [dict(name=1, func=None, on_worker_slots=False), dict(name="x", func=None, on_worker_slots=1)]:
            with self.subTest(bad=bad), self.assertRaises(TypeError):
                dag.add_task(**bad)
        for tasks in ["ab", [1], 3]:
            with self.subTest(tasks=tasks), self.assertRaisesRegex(TypeError, "tasks"):
                task.add_deps(tasks)

    def test_order_milestones_and_repeats(self):
        dag = t.early_dag()
        seen = []
        first = dag.add_task("first", lambda: seen.append("first"), False)
        gate = dag.add_task("gate", None, False)  # no body: completes at once
        last = dag.add_task("last", lambda: seen.append("last"), False)
        gate.add_deps([first])
        last.add_deps([gate])
        last.add_deps([gate, gate])  # once
        slots = dag.add_task("per_worker", lambda: seen.append("slot"), True)
        self.assertIsNone(dag.run())
        self.assertEqual(seen, ["first", "last"], "a worker-slot task without labels never runs")
        seen.clear()
        dag.run()
        self.assertEqual(seen, ["first", "last"], "a second run starts every task again")
        del slots

    def test_task_runs_on_its_own_thread_with_its_span(self):
        dag = t.early_dag()
        out = {}

        def body():
            out["thread"] = threading.current_thread().name
            out["rc"] = j4.RunContext.current()

        dag.add_task("named", body, False)
        dag.run()
        self.assertEqual(out["thread"], "named")
        self.assertIsNot(out["rc"], j4.RunContext.current())

    def test_failures(self):
        dag = t.early_dag()
        ran = []

        def boom():
            raise KeyError("nope")

        bad = dag.add_task("bad", boom, False)
        after = dag.add_task("after", lambda: ran.append(1), False)
        after.add_deps([bad])
        with self.assertRaises(RuntimeError) as cm:
            dag.run()
        text = str(cm.exception)
        self.assertTrue(text.startswith("task bad failed: KeyError: 'nope'\nTraceback (most recent call last):"), text)
        self.assertIn("in boom", text)
        self.assertNotIn("after", text)
        self.assertEqual(ran, [])

    def test_cycle_and_foreign(self):
        dag = t.early_dag()
        a = dag.add_task("a", None, False)
        b = dag.add_task("b", None, False)
        a.add_deps([b])
        b.add_deps([a])
        with self.assertRaises(RuntimeError) as cm:
            dag.run()
        self.assertEqual(str(cm.exception), 'tasks in or behind a dependency cycle: ["a", "b"]')
        other = t.early_dag().add_task("elsewhere", None, False)
        with self.assertRaises(ValueError) as cm:
            a.add_deps([other])
        self.assertEqual(str(cm.exception), "task 'elsewhere' belongs to another dag")

    def test_unsendable(self):
        dag = t.early_dag()
        task = dag.add_task("x", None, False)
        errors = []

        def other():
            for call in (dag.is_empty, lambda: task.path):
                try:
                    call()
                except BaseException as e:  # the internal error derives from BaseException
                    errors.append((type(e), str(e)))

        th = threading.Thread(target=other)
        th.start()
        th.join(30)
        self.assertEqual(errors, [(InternalError, "DagJ4 is unsendable, but sent to another thread"),
                                  (InternalError, "TaskJ4 is unsendable, but sent to another thread")])


@unittest.skipIf(ASAN, "forks while other threads allocate")
class EarlyInitTest(unittest.TestCase):
    def test_worker_slots_and_coverage(self):
        ns, _ = cov_fixture.run_probed("def warm(n):\n    return n * 2\n")
        out = tempfile.mkdtemp()

        def per_worker():
            rc = j4.RunContext.current()
            name = threading.current_thread().name
            ns["warm"](rc.worker_num)
            with open(os.path.join(out, name), "w") as f:
                f.write(str(rc.worker_num))

        dag = t.early_dag()
        dag.add_task("seed", per_worker, True)
        early = t.early_start(dag, [0, 1, 2, 3])
        self.assertEqual(early.wait(), [])
        self.assertEqual(sorted(os.listdir(out)), ["seed.jw00", "seed.jw01", "seed.jw02", "seed.jw03"])
        for name in os.listdir(out):
            with open(os.path.join(out, name)) as f:
                self.assertEqual(int(name[-2:]), int(f.read()), "each instance runs under its worker's task")
        units, _ = t.graph_span("program.load", "early_init")
        self.assertTrue(any(u.endswith(":1") for u in units), units)
        self.assertIsNone(early.abort(), "wait, then abort: nothing")
        with self.assertRaises(RuntimeError) as cm:
            early.wait()
        self.assertEqual(str(cm.exception), "the early init was already waited for or aborted")

    def test_failing_task(self):
        def boom():
            raise ValueError("cold cache")

        dag = t.early_dag()
        dag.add_task("fill", boom, True)
        errors = t.early_start(dag, [5]).wait()
        self.assertEqual(len(errors), 1)
        self.assertTrue(errors[0].startswith("task fill.jw05 failed: ValueError: cold cache\nTraceback"), errors[0])
        self.assertIn("in boom", errors[0])

    def test_killed_child(self):
        dag = t.early_dag()
        dag.add_task("die", lambda: os.kill(os.getpid(), signal.SIGKILL), False)
        early = t.early_start(dag, [0])
        [text] = early.wait()
        self.assertRegex(text, r"^the early init process \d+ exited without a report: "
                               r"Signaled\(Pid\(\d+\), SIGKILL, false\)$")

    def test_abort_child_ignoring_sigterm(self):
        ready = tempfile.mktemp()

        def stubborn():
            open(ready, "w").close()
            time.sleep(120)

        dag = t.early_dag()
        dag.add_task("stubborn", stubborn, False)
        # The child inherits the ignored signal.
        previous = signal.signal(signal.SIGTERM, signal.SIG_IGN)
        try:
            early = t.early_start(dag, [0])
        finally:
            signal.signal(signal.SIGTERM, previous)
        deadline = time.monotonic() + 30
        while not os.path.exists(ready) and time.monotonic() < deadline:
            time.sleep(0.02)
        start = time.monotonic()
        self.assertIsNone(early.abort())
        took = time.monotonic() - start
        self.assertGreater(took, 0.9, "killed only after the second")
        self.assertLess(took, 10)
        self.assertIsNone(early.abort())
        with self.assertRaises(RuntimeError) as cm:
            early.wait()
        self.assertEqual(str(cm.exception), "the early init was already waited for or aborted")

    def test_grandchild_keeping_the_pipe_does_not_block_wait(self):
        # A task that starts a server by forking (multiprocessing without exec): the server
        # inherits the pipe's write end and outlives the early-init child.
        def start_server():
            pid = os.fork()
            if pid == 0:
                time.sleep(60)
                os._exit(0)
            with open(server_pid, "w") as f:
                f.write(str(pid))

        server_pid = tempfile.mktemp()
        dag = t.early_dag()
        dag.add_task("server", start_server, False)
        early = t.early_start(dag, [0])
        start = time.monotonic()
        try:
            self.assertEqual(early.wait(), [])
            self.assertLess(time.monotonic() - start, 30, "wait returned while the server still lives")
        finally:
            with open(server_pid) as f:
                os.kill(int(f.read()), signal.SIGKILL)

    def test_bad_labels(self):
        dag = t.early_dag()
        with self.assertRaises(ValueError) as cm:
            t.early_start(dag, [3, 3])
        self.assertEqual(str(cm.exception), "duplicate name 'jw03'")


class StatusTextTest(unittest.TestCase):
    def test_texts(self):
        self.assertEqual(t.wait_status(4321, 1 << 8), "Exited(Pid(4321), 1)")
        self.assertEqual(t.wait_status(4321, signal.SIGKILL), "Signaled(Pid(4321), SIGKILL, false)")
        self.assertEqual(t.wait_status(7, signal.SIGSEGV | 0x80), "Signaled(Pid(7), SIGSEGV, true)")


if __name__ == "__main__":
    unittest.main()
