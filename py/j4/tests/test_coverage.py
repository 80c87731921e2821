"""Spans and probes of the module's copy in the coverage fixture: code objects analysed and
probed by the instrumentor, run by the interpreter, collectors read back from the engine."""
import gc
import os
import subprocess
import sys
import textwrap
import threading
import types
import unittest

import _j4_test
import cov_fixture

j4 = cov_fixture.j4
SpanResult = j4.SpanResult

SOURCE = textwrap.dedent("""\
    def f(x):
        y = x + 1
        return y

    class K:
        def __init__(self):
            self.v = 1

    squares = [i * i for i in range(3)]
""")


def state(probe):
    return _j4_test.cov_probe_state(probe)


class ProbeTest(unittest.TestCase):
    def probed(self):
        ns, code = cov_fixture.run_probed(SOURCE)
        f_code = ns["f"].__code__
        probes = cov_fixture.probes_of(f_code)
        entry = [p for p in probes if state(p)[2] == 0x09]
        later = [p for p in probes if state(p)[2] == 0x08]
        return ns, code, entry[0], later

    def test_entry_probe_one_collector(self):
        ns, _, entry, later = self.probed()
        span = _j4_test.cov_start_span("test", "one", 2)
        ns["f"](1)
        self.assertFalse(state(entry)[4], "off after its first hit")
        ns["f"](2)
        self.assertEqual(_j4_test.cov_collector(span)["units"], [1])
        self.assertTrue(all(not state(p)[4] for p in later), "later lines are one-shot")
        self.assertTrue(_j4_test.cov_finish_span(span, 1))
        _j4_test.cov_reinstrument()
        self.assertTrue(state(entry)[4], "re-armed after the collection")
        self.assertTrue(all(not state(p)[4] for p in later))
        second = _j4_test.cov_start_span("test", "two", 2)
        ns["f"](3)
        self.assertEqual(_j4_test.cov_collector(second)["units"], [1])
        _j4_test.cov_finish_span(second, 1)
        _j4_test.cov_reinstrument()

    def test_entry_probe_two_collectors(self):
        # Two tests at once on two threads: the entry probe stays armed until both recorded it.
        ns, _, entry, _ = self.probed()
        started = [threading.Event(), threading.Event()]
        go = [threading.Event(), threading.Event()]
        done = [threading.Event(), threading.Event()]
        out = {}

        def test(i):
            span = _j4_test.cov_start_span("test", f"concurrent{i}", 2)
            started[i].set()
            go[i].wait(30)
            ns["f"](i)
            ns["f"](i)  # a repeat under the same collector records nothing more
            out[i] = (state(entry), span)
            done[i].set()
            go[i].wait(30)
            out[i] += (_j4_test.cov_collector(span)["units"], _j4_test.cov_finish_span(span, 1))

        threads = [threading.Thread(target=test, args=(i,)) for i in (0, 1)]
        for t in threads:
            t.start()
        for e in started:
            self.assertTrue(e.wait(30))
        for i in (0, 1):
            go[i].set()
            self.assertTrue(done[i].wait(30))
            go[i].clear()
        for i in (0, 1):
            go[i].set()
        for t in threads:
            t.join(30)
        self.assertTrue(out[0][0][4], "armed while one of two collectors has it")
        self.assertEqual(out[0][0][3], 1)
        self.assertFalse(out[1][0][4], "off once both have it")
        self.assertEqual([out[0][2], out[1][2]], [[1], [1]])
        _j4_test.cov_reinstrument()
        self.assertTrue(state(entry)[4])

    def test_constructor_probe_records_class_and_constructor(self):
        text = "class K:\n    def __init__(self):\n        self.v = 1\n        self.w = 2\n"
        index, path = _j4_test.cov_module(f"ctor_{id(self)}.py", text)
        ns = {}
        exec(compile(text, path, "exec"), ns)
        K = ns["K"]
        K.__init__.__code__ = _j4_test.cov_ctor(index, K.__init__.__code__, 2)
        probes = cov_fixture.probes_of(K.__init__.__code__)
        self.assertEqual([state(p)[2] for p in probes], [0x0D])  # entry, no line hits, callable
        _j4_test.cov_install(True)  # line coverage on: still no line hit from this probe
        try:
            span = _j4_test.cov_start_span("test", "ctor", 2)
            K()
            got = _j4_test.cov_collector(span)
            _j4_test.cov_finish_span(span, 1)
        finally:
            _j4_test.cov_install(False)
            _j4_test.cov_reinstrument()
        self.assertEqual(len(got["units"]), 2)  # the constructor's unit and its class's
        self.assertEqual(got["hits"], [])

    def test_switched_off_probe_only_counts(self):
        ns, _, entry, later = self.probed()
        _j4_test.cov_stats(True)
        try:
            span = _j4_test.cov_start_span("test", "stats", 2)
            ns["f"](1)
            # A callback that finds its probe off (as a second thread in the armed block would).
            j4.trace_callback_callable(entry)
            j4.trace_callback_callable(probe=later[0])
            _j4_test.cov_finish_span(span, 1)
        finally:
            stats = _j4_test.cov_stats(False)
            _j4_test.cov_reinstrument()
        self.assertEqual(stats["probe_already_off"], 2)
        self.assertEqual(stats["first_hits"], 1)
        self.assertEqual(stats["one_time"], len(later))
        self.assertEqual(stats["probe_calls"], 1 + len(later) + 2)

    def test_without_collector(self):
        ns, _, entry, later = self.probed()
        ns["f"](1)  # no span: the entry probe goes off and is listed for re-arming
        self.assertFalse(state(entry)[4])
        self.assertTrue(all(not state(p)[4] for p in later))
        _j4_test.cov_reinstrument()
        self.assertTrue(state(entry)[4])

    def test_module_level_probe_once_in_a_comprehension(self):
        _, code, _, _ = self.probed()
        comp = [c for c in code.co_consts if hasattr(c, "co_name") and c.co_name == "<listcomp>"]
        if not comp:
            self.skipTest("comprehensions are inlined")
        probes = cov_fixture.probes_of(comp[0])
        self.assertTrue(probes)
        self.assertTrue(all(not state(p)[4] for p in probes))

    def test_module_level_probes_once_in_top_level_loops(self):
        # Loops in module and class bodies (no comprehension scope on any version): each
        # module-level probe calls back once, however often its loop runs.
        text = ("TOTAL = 0\nfor i in range(5):\n    TOTAL += i\n    TOTAL -= 1\n"
                "class C:\n    for j in range(4):\n        pass\n")
        _j4_test.cov_stats(True)
        try:
            ns, code = cov_fixture.run_probed(text)
        finally:
            stats = _j4_test.cov_stats(False)
        probes = cov_fixture.probes_of(code)
        module_level = [p for p in probes if not state(p)[2] & 0x08]
        self.assertEqual(ns["TOTAL"], 5)
        self.assertEqual(len(module_level), len(probes))
        self.assertGreaterEqual(len(module_level), 4)  # the loop bodies have probes of their own
        self.assertEqual(stats["while_loading"], len(module_level))
        self.assertEqual(stats["probe_calls"], len(module_level))
        self.assertTrue(all(not state(p)[4] for p in module_level))

    def test_callbacks_refuse_other_objects(self):
        for cb in (j4.trace_callback_callable, j4.trace_callback_module_level):
            with self.assertRaisesRegex(TypeError, "probe"):
                cb(object())
            with self.assertRaisesRegex(TypeError, "probe"):
                cb(probe=1)

    def test_freed_code_releases_its_probes(self):
        ns, code, entry, _ = self.probed()
        ns["f"](1)  # listed as switched off
        before = _j4_test.cov_switched_off()
        del ns, code, entry
        gc.collect()
        self.assertLess(_j4_test.cov_switched_off(), before)
        _j4_test.cov_reinstrument()  # must not touch the freed probe (ASan)


class LineReadTest(unittest.TestCase):
    """A module-level value read on a line of a function is recorded in each span that runs the
    line, and only there; the selection then reaches only those spans for its change."""

    SOURCE = textwrap.dedent("""\
        TABLE = {"a": 1}
        LIMIT = 3

        def port(scheme, explicit=None):
            n = LIMIT
            if explicit:
                return TABLE[explicit] + n
            return n

        def ports():
            yield TABLE

        def default(x=TABLE):
            return x

        def nested():
            return lambda k: TABLE[k]
    """)

    def run_span(self, name, call):
        span = _j4_test.cov_start_span("test", name, 2)
        try:
            call()
            return _j4_test.cov_collector(span)
        finally:
            _j4_test.cov_finish_span(span, 1)
            _j4_test.cov_reinstrument()

    def test_reads_recorded_by_the_spans_running_their_line(self):
        rel = f"line_reads_{id(self)}.py"
        index, path = _j4_test.cov_module(rel, self.SOURCE)
        ns = {"__name__": rel[:-3]}
        exec(_j4_test.cov_instrument(index, compile(self.SOURCE, path, "exec")), ns)
        # A default is evaluated when the module runs: read by the whole unit, not by a line.
        self.assertEqual([_j4_test.cov_line_reads(index, line) for line in (4, 10, 13, 16)],
                         [["LIMIT", "TABLE"], ["TABLE"], [], ["TABLE"]])
        # Before 3.12 a line's probes stand for its reads; after, the code object's entry does.
        by_line = sys.version_info < (3, 12)
        branch_not_taken = ["LIMIT"] if by_line else ["LIMIT", "TABLE"]
        cases = [
            ("branch not taken", lambda: ns["port"]("http"), branch_not_taken),
            ("branch taken", lambda: ns["port"]("http", "a"), ["LIMIT", "TABLE"]),
            ("not taken again: the branch's probe was armed again", lambda: ns["port"]("http"), branch_not_taken),
            ("a generator's reads go with its entry", lambda: list(ns["ports"]()), ["TABLE"]),
            ("a lambda made, not called", lambda: ns["nested"](), []),
            ("the lambda called", lambda: ns["nested"]()("a"), ["TABLE"]),
        ]
        for label, call, symbols in cases:
            with self.subTest(label):
                got = self.run_span(label, call)
                self.assertEqual(got["symbols"], symbols)
                self.assertTrue(got["line_reads"])


class StartedProcessTest(unittest.TestCase):
    """A span says whether its code started a process: a child interpreter the engine does not
    follow runs code no record names."""

    def test_spans_say_whether_their_code_started_a_process(self):
        _j4_test.cov_watch_processes()
        _j4_test.cov_watch_processes()  # once per process: one hook

        def fork():
            pid = os.fork()
            if pid == 0:
                os._exit(0)
            os.waitpid(pid, 0)

        def nested():
            inner = _j4_test.cov_start_span("test", "processes: inner", 1)
            subprocess.run([sys.executable, "-c", "pass"], check=True)
            _j4_test.cov_finish_span(inner, 1)

        cases = [
            ("nothing started", os.getpid, False),
            ("a program run", lambda: subprocess.run([sys.executable, "-c", "pass"], check=True), True),
            ("a shell command", lambda: os.system(f"{sys.executable} -c pass"), True),
            # no Python interpreter: it cannot run the project's code
            ("a program that is no interpreter", lambda: subprocess.run(["true"], check=True), False),
            ("a shell pipeline of such programs", lambda: os.system("true | cat >/dev/null"), False),
            ("a fork", fork, True),
            ("a thread", lambda: threading.Thread(target=os.getpid).start(), False),
            ("a span inside that started one", nested, True),
        ]
        for label, call, started in cases:
            with self.subTest(label):
                span = _j4_test.cov_start_span("test", f"processes: {label}", 1)
                call()
                _j4_test.cov_finish_span(span, 1)
                got = _j4_test.cov_collector(span)
                self.assertEqual((got["processes_watched"], got["started_process"]), (True, started))


class MayRunPythonTest(unittest.TestCase):
    """What the audit hook asks before it counts a started process."""

    def test_programs_that_may_run_python(self):
        from vorn.sensor.started import may_run_python

        import tempfile
        folder = tempfile.mkdtemp()
        self.addCleanup(__import__("shutil").rmtree, folder)
        script = os.path.join(folder, "tool")
        with open(script, "w") as f:
            f.write("#!/usr/bin/env python3\nprint(1)\n")
        os.chmod(script, 0o755)

        def popen(argv, shell=False):
            if shell:
                argv = ["/bin/sh", "-c", argv]
            return may_run_python("subprocess.Popen", (argv[0], argv, None, None))

        cases = [
            ("uname", popen(["uname", "-p"]), False),
            ("this interpreter", popen([sys.executable, "-c", "pass"]), True),
            ("python3 by name", popen(["python3", "x.py"]), True),
            ("a program not found", popen(["no-such-program-here"]), False),
            ("a script with a python shebang", popen([script]), True),
            ("shell: redirections", popen("uname -p > /dev/null 2>&1", shell=True), False),
            ("shell: assignment and pipe", popen("LC_ALL=C uname | grep x", shell=True), False),
            ("shell: python", popen("python3 -c 1", shell=True), True),
            ("shell: command substitution", popen("echo $(true)", shell=True), True),
            ("shell: condition", popen("if python3 -c 1; then true; fi", shell=True), True),
            ("shell: loop", popen("for x in a; do uname; done", shell=True), True),
            ("shell: script file", popen(["sh", "build.sh"]), True),
            ("env launcher", popen(["env", "-i", "A=1", "python3"]), True),
            ("timeout launcher of no interpreter", popen(["timeout", "5", "sleep", "1"]), False),
            ("a build tool", popen(["make", "test"]), True),
            ("os.system", may_run_python("os.system", ("git status",)), False),
            ("os.fork", may_run_python("os.fork", ()), True),
            ("posix_spawn", may_run_python("os.posix_spawn", ("/usr/bin/uname", ["uname"], {})), False),
            ("unreadable arguments", may_run_python("subprocess.Popen", (object(),)), True),
        ]
        for label, got, want in cases:
            with self.subTest(label):
                self.assertEqual(got, want)


class SpanTest(unittest.TestCase):
    def test_result_mapping(self):
        span = _j4_test.cov_start_span("test", "results", 1)
        for value in (SpanResult.OK, SpanResult.FAILED, SpanResult.SKIPPED_AUTO, SpanResult.TIMEOUT):
            span.result = value
            self.assertIs(span.result, value)
        with self.assertRaisesRegex(TypeError, "result"):
            span.result = 1
        span.set_error("boom")
        with self.assertRaisesRegex(TypeError, "error"):
            span.set_error(1)
        _j4_test.cov_finish_span(span)
        self.assertIs(span.result, SpanResult.NOT_SET)  # no longer open
        span.set_error("late")  # nothing happens

    def test_engine_result_codes(self):
        # Codes the engine itself writes: 11 and 12 both read as SKIPPED_AUTO, unknown ones as
        # NOT_SET.
        cases = [(1, SpanResult.OK), (10, SpanResult.OK_FLAKY), (11, SpanResult.SKIPPED_AUTO),
                 (12, SpanResult.SKIPPED_AUTO), (13, SpanResult.TIMEOUT), (0, SpanResult.NOT_SET),
                 (14, SpanResult.NOT_SET), (200, SpanResult.NOT_SET)]
        span = _j4_test.cov_start_span("test", "codes", 0)
        for code, shown in cases:
            with self.subTest(code=code):
                _j4_test.cov_set_result_code(span, code)
                self.assertIs(span.result, shown)
        _j4_test.cov_finish_span(span)

    def test_flag_words(self):
        cases = [  # fixture_scope, coverage, sub_span, self_timed -> flag word
            (17, 2, True, False, 0x10051), (17, 2, True, True, 0x810051), (16, 0, False, False, 16),
            (20, 3, False, False, 0x74), (15, 1, False, False, 0x20), (21, 1, False, False, 0x20),
            (0, 0, False, True, 0x800000),
        ]
        for scope, coverage, sub, timed, word in cases:
            with self.subTest(scope=scope, coverage=coverage, sub=sub, timed=timed):
                self.assertEqual(_j4_test.cov_flag_word(scope, coverage, sub, timed), word)
        with self.assertRaisesRegex(_j4_test.internal_error_class(), "invalid coverage mode 4"):
            _j4_test.cov_flag_word(0, 4, False, False)

    def test_span_without_coverage(self):
        span = _j4_test.cov_start_span("fixture.setup", "plain", 0)
        self.assertEqual((span.name, span.coverage_span, span.is_coverage_empty()), (None, None, True))
        _j4_test.cov_finish_span(span)
        self.assertFalse(_j4_test.cov_finish_span(span), "a second finish finds nothing")

    def test_add_called_spans(self):
        span = _j4_test.cov_start_span("test", "caller", 1)
        self.assertEqual(span.name, "caller")
        self.assertIsNot(span.coverage_span, span.coverage_span)
        self.assertTrue(span.is_coverage_empty())
        with self.assertRaises(OverflowError):
            span.add_called_spans("fixture", [("a", 0), ("b", -1)])
        self.assertTrue(span.is_coverage_empty(), "nothing recorded before every pair converted")
        span.add_called_spans("fixture", [("a", 0), ("a", 0)])
        self.assertEqual(_j4_test.cov_collector(span)["called"], ["fixture:a"])
        with self.assertRaisesRegex(TypeError, "name_flags"):
            span.add_called_spans("fixture", ())
        with self.assertRaises(IndexError):
            span.add_called_spans("fixture", [("a",)])
        _j4_test.cov_finish_span(span, 1)

    def test_dropped_span_is_finished_once(self):
        span = _j4_test.cov_start_span("test", "dropped", 1)
        span.result = SpanResult.FAILED
        del span
        gc.collect()
        nested = _j4_test.cov_start_span("test", "after", 1)
        self.assertTrue(_j4_test.cov_finish_span(nested, 1))

    def test_otel_types(self):
        cases = [
            ("opentelemetry.instrumentation.psycopg2", "SELECT", None, "  select * from t", "psycopg2.select"),
            ("opentelemetry.instrumentation.requests", "GET", None, None, "requests.GET"),
            ("opentelemetry.instrumentation.celery", "tasks.send_email run", None, None, "celery.send_email"),
            ("opentelemetry.instrumentation.db", "QUERY x", None, "(select 1)", "db.QUERY"),
            ("opentelemetry.instrumentation.db", "Q", None, "1 + 1", "db.Q"),
            ("opentelemetry.instrumentation.db", "Q", "INSERT", "select", "db.INSERT"),
            ("mylib", "ends.", None, None, "mylib"),
            ("mylib", "x", None, "\u00e9crire t", "mylib.\u00e9crire"),
        ]
        for scope, name, op, statement, expected in cases:
            with self.subTest(name=name, statement=statement):
                self.assertEqual(_j4_test.cov_otel_type(scope, name, op, statement), expected)


class _Attrs:
    """Attributes without copy(), read through items()."""
    def __init__(self, d):
        self._d = d

    def items(self):
        return list(self._d.items())


def otel_span(kind, scope, name, attributes):
    ns = types.SimpleNamespace
    return ns(kind=ns(name=kind), instrumentation_scope=ns(name=scope), name=name, attributes=attributes)


class OtelTest(unittest.TestCase):
    def test_start_and_finish(self):
        cases = [  # kind, attributes -> otel_type, attributes written besides otel_type/otel_name
            ("CLIENT", {"http.url": "http://x/", "http.method": "GET"}, "requests.GET", {"http.url": "http://x/"}),
            ("SERVER", _Attrs({"rpc.system": "grpc", "db.other": 1}), "requests.GET", {"rpc.system": "grpc"}),
            ("INTERNAL", None, "requests.GET", {}),
            ("CONSUMER", {"db.operation": "find", "http.url": "u"}, "requests.find", {}),
        ]
        for kind, attributes, want, extra in cases:
            with self.subTest(kind=kind):
                otel = otel_span(kind, "opentelemetry.instrumentation.requests", "GET", attributes)
                span = _j4_test.cov_otel(otel)
                typ, written = _j4_test.cov_finish_otel(span, 1, otel)
                self.assertEqual(typ, want)
                self.assertEqual(written, dict(extra, otel_type=want, otel_name="GET"))
        with self.assertRaisesRegex(TypeError, "vorn: unknown otel span kind"):
            _j4_test.cov_otel(otel_span("OTHER", "s", "n", None))
        with self.assertRaises(AttributeError):
            _j4_test.cov_otel(types.SimpleNamespace())

    def test_violations_fail_the_span(self):
        ctx = _j4_test.cov_task(4, False, [])
        _j4_test.cov_violation(ctx, "wrote /a")
        _j4_test.cov_violation(ctx, "wrote /b")
        otel = otel_span("SERVER", "flask", "GET /", None)

        def serve():
            span = _j4_test.cov_otel(otel)
            try:
                _j4_test.cov_finish_otel(span, 1, otel)
            except j4.VornUserError as e:
                return str(e), span
        text, span = ctx.run(serve)
        self.assertEqual(text, "wrote /a\nwrote /b")
        self.assertEqual(ctx.take_violations(), [])


class TypeNameTest(unittest.TestCase):
    def test_span_probe_and_span_type_carry_the_module_path(self):
        # Created in a fresh interpreter with their creation warnings as errors: a heap type
        # named without a module warns (DeprecationWarning from 3.12 on) and would fail there.
        script = textwrap.dedent("""\
            import warnings
            warnings.filterwarnings("error", message=".*(SpanJ4|SpanType|ProbeJ4)")
            import cov_fixture, _j4_test
            ns, code = cov_fixture.run_probed("def f():\\n    return 1\\n")
            span = _j4_test.cov_start_span("test", "names", 1)
            _j4_test.cov_finish_span(span, 1)
            types = (type(span), type(cov_fixture.probes_of(code)[0]), cov_fixture.j4.SpanType)
            print([(t.__module__, t.__name__) for t in types])
        """)
        r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                           cwd=os.path.dirname(os.path.abspath(__file__)))
        self.assertEqual(r.returncode, 0, r.stderr[-3000:])
        self.assertIn(str([("vorn.sensor.j4.j4", n) for n in ("SpanJ4", "ProbeJ4", "SpanType")]), r.stdout)


class SessionGoneTest(unittest.TestCase):
    def test_span_and_probe_outlive_their_session(self):
        # A fresh interpreter: the session goes for good there.
        script = textwrap.dedent("""\
            import gc, cov_fixture, _j4_test
            ns, code = cov_fixture.run_probed("def f():\\n    return 1\\n")
            span = _j4_test.cov_start_span("test", "late", 2)
            _j4_test.cov_drop()
            assert span.name is None and span.coverage_span is None and span.is_coverage_empty()
            assert ns["f"]() == 1 and ns["f"]() == 1
            try:
                _j4_test.cov_start_span("test", "x", 1)
            except BaseException as e:
                assert "cov_install" in str(e), e
            _j4_test.cov_install()  # a second session: the late release must not go through it
            del span
            gc.collect()
            assert ns["f"]() == 1
            fresh = _j4_test.cov_start_span("test", "next", 2)
            assert _j4_test.cov_finish_span(fresh, 1)
            print("ok")
        """)
        r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                           cwd=os.path.dirname(os.path.abspath(__file__)))
        self.assertEqual(r.returncode, 0, r.stderr[-3000:])
        self.assertIn("ok", r.stdout)


if __name__ == "__main__":
    unittest.main()
