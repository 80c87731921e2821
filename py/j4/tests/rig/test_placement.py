"""Probe placement and probe blocks on small functions: block layout, jumps, tables, the
points chosen per line, and what a probed function still does and reports."""
import dis
import linecache
import sys
import traceback
import types
import unittest

import _vorn_j4_rig as rig
import vorn.sensor.j4 as stub

MINOR = sys.version_info[1]
OP = dis.opmap
ENTRY, NO_LINE_HITS, CALLABLE = 0x01, 0x04, 0x08


def caches(name):
    entries = getattr(dis, "_inline_cache_entries", None)
    if MINOR == 10 or entries is None:
        return 0
    return entries.get(name, 0) if isinstance(entries, dict) else entries[OP[name]]


def build(src, name="f", bodies=True, analysed=True):
    """Compiles `src`, instruments it and returns (namespace, new module code)."""
    code = compile(src, "m.py", "exec")
    new, mismatches = rig.instrument(code, bodies, src if analysed else None)
    assert mismatches == 0, mismatches
    ns = {}
    exec(new, ns)
    return ns, new


def plain_and_probed(src):
    """The namespaces of `src` run plain and instrumented."""
    plain = {}
    exec(compile(src, "m.py", "exec"), plain)
    return plain, build(src)[0]


def probes_of(code):
    return [c for c in code.co_consts if isinstance(c, rig.Probe)]


def units(code):
    b = code.co_code
    return [(b[i], b[i + 1]) for i in range(0, len(b), 2)]


def heads(code):
    """Byte offsets of the probe heads: a NOP (armed) or JUMP_FORWARD (off) whose argument
    skips to a POP_TOP."""
    u = units(code)
    out = []
    for i, (op, arg) in enumerate(u):
        if op in (OP["NOP"], OP["JUMP_FORWARD"]) and arg > 0 and i + arg < len(u) and u[i + arg] == (OP["POP_TOP"], 0):
            out.append(2 * i)
    return out


def trace_events(fn, *args):
    events = []

    def tracer(frame, event, arg):
        if frame.f_code.co_name == fn.__code__.co_name:
            events.append((event, frame.f_lineno - fn.__code__.co_firstlineno))
        return tracer

    sys.settrace(tracer)
    try:
        result = fn(*args)
    except Exception as e:
        result = type(e)
    finally:
        sys.settrace(None)
    return result, events


class BlockTest(unittest.TestCase):
    def test_block_layout_and_switch(self):
        def f(x):
            return x + 1

        code = f.__code__
        first = [i.offset for i in dis.get_instructions(code) if i.opname not in ("RESUME",)][0]
        new = rig.inject(code, [first], True)
        k = len(code.co_consts)
        self.assertIs(new.co_consts[k], stub.trace_callback_callable)
        (probe,) = probes_of(new)
        self.assertEqual(new.co_consts[k + 1:], (probe, code, "__vorn_instrumented__"))
        cb, p = k, k + 1

        def ins(name, arg=0, with_caches=True):
            return [(OP[name], arg)] + [(0, 0)] * (caches(name) if with_caches else 0)

        body = {
            10: lambda: ins("LOAD_CONST", cb) + ins("LOAD_CONST", p) + ins("CALL_FUNCTION", 1),
            11: lambda: (ins("PUSH_NULL") + ins("LOAD_CONST", cb) + ins("LOAD_CONST", p) + ins("PRECALL", 1)
                         + ins("CALL", 1)),
            12: lambda: ins("PUSH_NULL") + ins("LOAD_CONST", cb) + ins("LOAD_CONST", p) + ins("CALL", 1),
        }.get(MINOR, lambda: ins("LOAD_CONST", cb) + ins("PUSH_NULL") + ins("LOAD_CONST", p) + ins("CALL", 1))()
        body += [(OP["POP_TOP"], 0)]
        block = ([(OP["NOP"], 0)] if MINOR >= 12 else []) + [(OP["NOP"], len(body))] + body
        if MINOR == 12:
            self.assertEqual(len(block), 10)  # the line's NOP, then (NOP, 8) and eight units
        start = first // 2
        self.assertEqual(units(new)[start:start + len(block)], block)
        self.assertEqual(units(new)[start + len(block):], units(code)[start:])
        self.assertEqual(new.co_stacksize, code.co_stacksize + 3)

        g = types.FunctionType(new, {})
        self.assertEqual(g(1), 2)
        self.assertEqual(probe.hits(), (1, "callable"))
        head = first + (2 if MINOR >= 12 else 0)
        self.assertEqual(new.co_code[head], OP["JUMP_FORWARD"])  # switched off, lands on `x + 1`
        self.assertEqual(g(2), 3)
        self.assertEqual(probe.hits(), (1, "callable"))

    def test_constant_index_beyond_a_byte(self):
        src = "def f():\n" + "".join(f"    v{i} = 's{i}'\n" for i in range(300)) + "    return v299\n"
        ns, _ = build(src)
        f = ns["f"]
        probes = probes_of(f.__code__)
        self.assertGreater(len(f.__code__.co_consts), 256 + 30)
        self.assertEqual(f(), "s299")
        self.assertTrue(all(p.hits()[0] == 1 for p in probes))
        # Every block, prefixed or not, still skips exactly to its instruction.
        self.assertEqual(len(heads(f.__code__)), len(probes))
        self.assertIn(OP["EXTENDED_ARG"], [op for op, _ in units(f.__code__)])

    def test_jumps(self):
        long_body = "".join(f"        y = y + {i}\n" for i in range(60))
        src = ("def f(x, n):\n"
               "    y = 0\n"
               "    for i in range(n):\n"
               "        if i % 2:\n"
               "            continue\n"
               "        y += i\n"
               "    if x:\n" + long_body +
               "    while n > 0:\n"
               "        n -= 1\n"
               "    return y\n")
        plain, ns = plain_and_probed(src)
        for args in [(0, 5), (1, 5), (1, 0), (0, 0)]:
            with self.subTest(args=args):
                self.assertEqual(ns["f"](*args), plain["f"](*args))
        new = ns["f"].__code__
        # The 60 blocks push the `if x:` jump past 255 units: it gained a prefix.
        jumps = [i for i in dis.get_instructions(new) if i.opcode in dis.hasjrel + dis.hasjabs]
        self.assertTrue(any(i.arg > 255 for i in jumps))
        # Every jump lands on an instruction start or a block, never inside a block.
        blocks = set()
        for h in heads(new):
            n = new.co_code[h + 1]
            start = h - (2 if MINOR >= 12 else 0)
            blocks.update(range(start + 2, h + 2 * n + 2, 2))
        targets = {i.argval for i in jumps}
        self.assertFalse(targets & (blocks - {h - 2 for h in heads(new)} if MINOR >= 12 else blocks), targets)
        # A backward jump to a probed instruction lands on its block, so the probe runs again.
        starts = {h - (2 if MINOR >= 12 else 0) for h in heads(new)}
        backward = [i.argval for i in jumps if i.argval < i.offset and "FOR" not in i.opname]
        self.assertTrue(backward)
        if MINOR <= 11:  # the loop headers are probed: entered from another line
            self.assertTrue(all(t in starts for t in backward), (backward, starts))

    @unittest.skipIf(MINOR != 10, "absolute jumps are 3.10's")
    def test_absolute_jump_to_block_on_310(self):
        ns, _ = build("def f(x):\n    while x:\n        x -= 1\n    return x\n")
        self.assertEqual(ns["f"](3), 0)
        new = ns["f"].__code__
        absolute = [i for i in dis.get_instructions(new) if i.opcode in dis.hasjabs]
        self.assertTrue(absolute)
        for i in absolute:
            self.assertEqual(i.arg * 2, i.argval)
        self.assertTrue(any(i.argval in heads(new) for i in absolute))

    @unittest.skipIf(MINOR < 11, "no exception table before 3.11")
    def test_try_range_starts_at_the_block(self):
        ns, _ = build("def f():\n    try:\n        x = 1\n    except ValueError:\n        x = 2\n    return x\n")
        new = ns["f"].__code__
        line3 = [offset for offset, line in dis.findlinestarts(new) if line == 3][0]
        table = dis._parse_exception_table(new)
        self.assertIn(line3, [e.start for e in table])
        self.assertEqual(new.co_code[line3 + (2 if MINOR >= 12 else 0)], OP["NOP"])

    def test_exception_at_the_line_event_is_caught(self):
        src = ("def f():\n"
               "    try:\n"
               "        x = 1\n"
               "    except ValueError:\n"
               "        return 'caught'\n"
               "    return 'not'\n")
        plain, ns = plain_and_probed(src)

        def raise_at_line_3(frame, event, arg):
            if event == "line" and frame.f_code.co_name == "f" and frame.f_lineno == 3:
                raise ValueError
            return raise_at_line_3

        for fn in (plain["f"], ns["f"]):
            sys.settrace(raise_at_line_3)
            try:
                got = fn()
            finally:
                sys.settrace(None)
            self.assertEqual(got, "caught")

    def test_constructor_probe(self):
        class C:
            def __init__(self, v):
                self.v = v

        new = rig.instrument_ctor(C.__init__.__code__)
        (probe,) = probes_of(new)
        self.assertEqual(probe.info()[2], ENTRY | NO_LINE_HITS | CALLABLE)
        C.__init__.__code__ = new
        self.assertEqual(C(4).v, 4)
        self.assertEqual(probe.hits(), (1, "callable"))
        # Without a line there is no point: the code comes back as it was.
        bare = strip_lines(new.co_consts[-2])
        self.assertIs(rig.instrument_ctor(bare), bare)


def strip_lines(code):
    n = len(code.co_code) // 2
    if MINOR >= 11:
        table = rig.encode_location_table_py311(code.co_firstlineno, [(None,) * 4] * n)
    else:
        table = rig.encode_line_table_py39_310(code.co_firstlineno, [(0, 2 * n, None)])
    return code.replace(co_linetable=table)


class PlacementTest(unittest.TestCase):
    def test_one_line_callables_are_probed(self):
        ns, _ = build("def f(x): return x * 2\n"
                      "g = lambda x: x + 1\n"
                      "def h(xs): return list(x for x in xs)\n")
        self.assertEqual((ns["f"](2), ns["g"](2), ns["h"]([1])), (4, 3, [1]))
        for fn in (ns["f"], ns["g"], ns["h"]):
            with self.subTest(fn=fn.__name__):
                probes = probes_of(fn.__code__)
                self.assertTrue(probes)
                self.assertEqual(probes[0].hits(), (1, "callable"))
                self.assertEqual(probes[0].info()[2], ENTRY | CALLABLE)
        genexp = [c for c in ns["h"].__code__.co_consts if isinstance(c, types.CodeType)][0]
        self.assertTrue(probes_of(genexp)[0].hits()[0])

    def test_compiler_copies_are_probed(self):
        src = ("def f(fail):\n"
               "    try:\n"
               "        if fail:\n"
               "            raise KeyError\n"
               "    finally:\n"
               "        done = 1\n"
               "def g(fail):\n"
               "    try:\n"
               "        if fail:\n"
               "            raise KeyError\n"
               "    except KeyError:\n"
               "        pass\n"
               "    return 5\n")
        ns, _ = build(src)
        with self.assertRaises(KeyError):
            ns["f"](True)
        self.assertEqual(ns["g"](True), 5)
        for fn, line in ((ns["f"], 6), (ns["g"], 13)):
            with self.subTest(fn=fn.__name__):
                fired = {p.info()[3] for p in probes_of(fn.__code__) if p.hits()[0]}
                self.assertIn(line, fired)

    def test_line_events_unchanged(self):
        src = ("def f(n):\n"
               "    total = 0\n"
               "    for i in range(n):\n"
               "        try:\n"
               "            if i == 2:\n"
               "                raise ValueError(i)\n"
               "            total += i\n"
               "        except ValueError:\n"
               "            total -= 1\n"
               "        finally:\n"
               "            total *= 2\n"
               "    while total > 100: total //= 3\n"
               "    return total\n"
               "def g():\n"
               "    yield 1\n"
               "    yield from [2, 3]\n"
               "def h():\n"
               "    return sum(g())\n")
        plain, ns = plain_and_probed(src)
        for name, args in (("f", (5,)), ("h", ())):
            with self.subTest(name):
                # Twice: with the probes armed, then switched off.
                for _ in range(2):
                    self.assertEqual(trace_events(ns[name], *args), trace_events(plain[name], *args))

    def test_probe_switches_off_under_a_tracer(self):
        # 3.12+ puts the tracer's line instruction on the line's first unit: the block's own
        # NOP, so the head stays writable.
        ns, _ = build("def f():\n    return 1\n")
        (probe,) = probes_of(ns["f"].__code__)

        def tracer(frame, event, arg):
            return tracer

        refused = rig.refusals()
        sys.settrace(tracer)
        try:
            ns["f"](), ns["f"]()
        finally:
            sys.settrace(None)
        self.assertEqual(probe.hits(), (1, "callable"))
        self.assertEqual(rig.refusals(), refused)

    @unittest.skipIf(MINOR < 11, "no columns before 3.11")
    def test_positions_and_carets_kept(self):
        src = "def f(d):\n    return d['a']['b'] + 1\n"
        linecache.cache["m.py"] = (len(src), None, src.splitlines(True), "m.py")
        plain, ns = plain_and_probed(src)
        new = ns["f"].__code__
        old = list(new.co_consts[-2].co_positions())
        kept = [p for i, p in enumerate(new.co_positions()) if not any(
            2 * i in range(h - (2 if MINOR >= 12 else 0), h + 2 * new.co_code[h + 1] + 2) for h in heads(new))]
        self.assertEqual(kept, old)

        def carets(fn):
            try:
                fn({"a": {}})
            except KeyError as e:
                return [l for l in traceback.format_exception(e) if "^" in l or "d['a']" in l]

        self.assertEqual(carets(ns["f"]), carets(plain["f"]))
        self.assertTrue(any("^" in l for l in carets(plain["f"])))

    def test_no_point_still_carries_probed_children(self):
        outer_src = "def outer():\n    def inner():\n        return 1\n    return inner\n"
        code = compile(outer_src, "m.py", "exec")
        outer = [c for c in code.co_consts if isinstance(c, types.CodeType)][0]
        bare = strip_lines(outer)
        self.assertEqual(rig.inject_locations(bare), [])
        new, _ = rig.instrument(bare, True)
        self.assertIsNot(new, bare)
        self.assertNotEqual(new.co_consts[-1:], ("__vorn_instrumented__",))
        inner = [c for c in new.co_consts if isinstance(c, types.CodeType)][0]
        self.assertEqual(inner.co_consts[-1], "__vorn_instrumented__")
        # Nothing to change: the same object.
        flat = compile("x = 1\n", "m.py", "exec")
        self.assertIs(rig.instrument(flat, False)[0], flat)

    def test_bodies_only_when_asked(self):
        src = "x = 1\ndef f():\n    return 2\n"
        _, with_bodies = build(src, bodies=True)
        _, without = build(src, bodies=False)
        self.assertTrue(probes_of(with_bodies))
        self.assertFalse(probes_of(without))
        f = [c for c in without.co_consts if isinstance(c, types.CodeType)][0]
        self.assertEqual(f.co_consts[-1], "__vorn_instrumented__")
        self.assertEqual([p.info()[2] for p in probes_of(with_bodies)], [ENTRY, 0])

    def test_probes_carry_units_and_line_offsets(self):
        src = "import os\n\ndef f():\n    a = 1\n    return a\n"
        ns, module = build(src)
        units_, pos, flags, line = zip(*(p.info() for p in probes_of(ns["f"].__code__)))
        self.assertEqual(line, (4, 5))
        self.assertEqual(pos, (src.index("    a = 1"), src.index("    return a")))
        self.assertEqual(flags, (ENTRY | CALLABLE, CALLABLE))
        self.assertTrue(all(u >= 0 for u in units_))

    def test_extra_code_object_is_tolerated(self):
        src = "def f():\n    return 1\n"
        code = compile(src + "def g():\n    return 2\n", "m.py", "exec")
        new, mismatches = rig.instrument(code, False, src)
        self.assertEqual(mismatches, 1)
        extra = [c for c in new.co_consts if isinstance(c, types.CodeType)][1]
        self.assertIs(extra, code.co_consts[[i for i, c in enumerate(code.co_consts)
                                             if isinstance(c, types.CodeType)][1]])

    def test_a_line_is_probed_once_per_entry_start(self):
        def f(n):
            for i in range(n):
                pass

        lines = [line for line, _ in rig.inject_locations(f.__code__)]
        first = f.__code__.co_firstlineno
        self.assertEqual(lines.count(first + 2), 1)
        self.assertNotIn(first, lines)  # the def line (RESUME) is not a point

    def test_entry_inside_prefixes_moves_past_the_instruction(self):
        ea, lc, nop = OP["EXTENDED_ARG"], OP["LOAD_CONST"], OP["NOP"]
        ret = OP.get("RETURN_VALUE", OP.get("RETURN_CONST"))

        class Fake:
            def __init__(self, code, lines):
                self.co_code, self.lines = bytes(code), lines

            def co_lines(self):
                return iter(self.lines)

        code = [nop, 0, ea, 1, lc, 0, ret, 0]
        self.assertEqual(rig.inject_locations(Fake(code, [(0, 2, 1), (4, 8, 2)])), [(1, 0), (2, 6)])
        self.assertEqual(rig.inject_locations(Fake(code[:6], [(0, 2, 1), (4, 6, 2)])), [(1, 0)])


class DumpTest(unittest.TestCase):
    def test_code_tree(self):
        code = compile("def f():\n    return 1\n", "m.py", "exec")
        if MINOR == 10:
            with self.assertRaises(AttributeError):
                rig.code_tree(code)
            return
        module, function = rig.code_tree(code).splitlines()
        # The module's RESUME sits at line 0 from 3.11 on.
        self.assertRegex(module, r'^0 CodeObject: File "m.py", line [01], col 0 until line 2, col 12$')
        self.assertEqual(function, '0.0 CodeObject: File "m.py", line 1, col 0 until line 2, col 12')
        self.assertEqual(rig.linecol_range(code.co_consts[0]), (1, 0, 2, 12))


if __name__ == "__main__":
    unittest.main()
