"""Trampolines on a hand-made probe block: a function whose head NOP, once switched to
JUMP_FORWARD, jumps over `return "armed"` to `return "off"`."""
import dis
import gc
import sys
import unittest

import _vorn_j4_rig as rig
import vorn.sensor.j4 as stub

MINOR = sys.version_info[1]
OP = dis.opmap
NOP, JUMP_FORWARD = OP["NOP"], OP["JUMP_FORWARD"]


def caches(name):
    entries = getattr(dis, "_inline_cache_entries", None)
    if MINOR == 10 or entries is None:
        return 0
    return entries.get(name, 0) if isinstance(entries, dict) else entries[OP[name]]


def ins(name, arg=0):
    return bytes([OP[name], arg]) + bytes(2 * caches(name))


def make_switchable(extra_consts=()):
    """Returns (function, byte offset of the probe head)."""
    def f():
        return None

    code = f.__code__
    head = ins("RESUME") if MINOR >= 11 else b""
    skipped = ins("LOAD_CONST", 0) + ins("RETURN_VALUE")
    body = ins("NOP", len(skipped) // 2) + skipped + ins("LOAD_CONST", 1) + ins("RETURN_VALUE")
    line = code.co_firstlineno
    # The head opens its own line, as placement puts it.
    entries = ([(0, len(head), line)] if head else []) + [(len(head), len(head) + len(body), line + 1)]
    encode = rig.encode_line_table_py311 if MINOR > 10 else rig.encode_line_table_py39_310
    changes = dict(co_code=head + body, co_consts=("armed", "off") + tuple(extra_consts),
                   co_linetable=encode(line, entries), co_stacksize=1)
    if MINOR >= 11:
        changes["co_exceptiontable"] = b""
    f.__code__ = code.replace(**changes)
    return f, len(head)


class TrampolineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rig.opcode_table()  # sets the probe opcodes

    def test_addresses(self):
        f, offset = make_switchable()
        probe = rig.Probe()
        self.assertTrue(probe.is_null())
        probe.attach(f.__code__, offset)
        code_bytes, live = probe.addresses()
        if MINOR == 10:
            self.assertEqual(code_bytes, live)
        else:
            self.assertNotEqual(code_bytes, live)
            self.assertEqual(live - id(f.__code__), rig.layout()["executed_code_offset"] + offset)

    def test_switch_changes_execution_and_co_code(self):
        f, offset = make_switchable()
        probe = rig.Probe()
        probe.attach(f.__code__, offset)
        for _ in range(3):  # also after the interpreter has warmed the code up
            self.assertEqual(f(), "armed")
        self.assertTrue(probe.set(False))
        self.assertEqual(f(), "off")
        self.assertEqual(f.__code__.co_code[offset], JUMP_FORWARD)
        self.assertTrue(probe.set(True))
        self.assertEqual(f(), "armed")
        self.assertEqual(f.__code__.co_code[offset], NOP)

    def test_no_trampoline_off_a_nop(self):
        f, offset = make_switchable()
        probe = rig.Probe()
        for bad in (offset + 2, len(f.__code__.co_code), 10**6):
            with self.subTest(offset=bad), self.assertRaises(SystemError):
                probe.attach(f.__code__, bad)
        self.assertTrue(probe.is_null())
        self.assertFalse(probe.set(False))  # a null trampoline is left alone

    def test_tracer_instruction_is_not_overwritten(self):
        f, offset = make_switchable()
        probe = rig.Probe()
        probe.attach(f.__code__, offset)
        events = []

        def tracer(frame, event, arg):
            if frame.f_code is f.__code__:
                events.append(event)
            return tracer

        refused = rig.refusals()
        sys.settrace(tracer)
        try:
            self.assertEqual(f(), "armed")
            switched = probe.set(False)
            self.assertEqual(f(), "armed" if MINOR >= 12 else "off")
        finally:
            sys.settrace(None)
        if MINOR >= 12:
            # The tracer's line instruction sits on the head; the live write is refused.
            self.assertFalse(switched)
            self.assertEqual(rig.refusals(), refused + 1)
            self.assertEqual(events.count("line"), 2)
        else:
            self.assertTrue(switched)
            self.assertEqual(rig.refusals(), refused)
        self.assertEqual(f.__code__.co_code[offset], JUMP_FORWARD)

    def test_copy_then_free_nulls_trampolines(self):
        # A copy keeps the probe among its constants; the original's bytes go with it.
        probe = rig.Probe()
        f, offset = make_switchable(extra_consts=(probe,))
        probe.attach(f.__code__, offset)
        rig.guard(f.__code__, (probe,))
        released = rig.released()
        f.__code__ = f.__code__.replace(co_name="copy")
        gc.collect()
        self.assertFalse(probe.set(False))  # no write into freed memory (ASan run)
        self.assertTrue(probe.is_null())
        self.assertEqual(rig.released(), released + 1)
        self.assertEqual(f(), "armed")
        self.assertIs(f.__code__.co_consts[2], probe)

    def test_guard_releases_probes_with_their_code(self):
        probe = rig.Probe()
        f, offset = make_switchable(extra_consts=(probe,))
        probe.attach(f.__code__, offset)
        rig.guard(f.__code__, (probe,))
        refs = sys.getrefcount(probe)
        released = rig.released()
        del f
        gc.collect()
        self.assertEqual(rig.released(), released + 1)
        self.assertTrue(probe.is_null())
        self.assertLess(sys.getrefcount(probe), refs)

    def test_stub_callbacks_switch_off(self):
        f, offset = make_switchable()
        probe = rig.Probe()
        probe.attach(f.__code__, offset)
        stub.trace_callback_callable(probe)
        self.assertEqual(f(), "off")
        self.assertEqual(probe.hits(), (1, "callable"))


if __name__ == "__main__":
    unittest.main()
