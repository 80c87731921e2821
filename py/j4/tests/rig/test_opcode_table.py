"""The opcode table read by the rig equals what this interpreter's own dis says."""
import dis
import sys
import unittest

import _vorn_j4_rig as rig
import vorn.sensor.j4 as stub

MINOR = sys.version_info[1]
NOT_JUMP, REL_FORWARD, REL_BACKWARD, ABSOLUTE = range(4)


def expected_caches():
    caches = [0] * 256
    if MINOR == 10:
        return caches
    entries = dis._inline_cache_entries
    if isinstance(entries, dict):
        for name, count in entries.items():
            caches[dis.opmap[name]] = count
    else:
        for op, count in enumerate(entries):
            caches[op] = count
    return caches


def expected_jumps():
    jumps = [NOT_JUMP] * 256
    for op in dis.hasjrel:
        if 0 <= op < 256:
            name = dis.opname[op]
            jumps[op] = REL_BACKWARD if "BACKWARD" in name or name == "END_ASYNC_FOR" else REL_FORWARD
    for op in dis.hasjabs:
        if 0 <= op < 256:
            jumps[op] = ABSOLUTE
    return jumps


class OpcodeTableTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.table = rig.opcode_table()

    def test_every_opcode_equals_dis(self):
        got = self.table["op_info"]
        caches, jumps = expected_caches(), expected_jumps()
        for op in range(256):
            with self.subTest(op=op, name=dis.opname[op]):
                self.assertEqual(got[op], (jumps[op], caches[op]))

    def test_version_specific_facts(self):
        got = dict(zip(dis.opname, self.table["op_info"]))
        self.assertEqual(self.table["minor"], MINOR)
        self.assertEqual(got["JUMP_FORWARD"][0], REL_FORWARD)
        if MINOR == 10:
            self.assertEqual(got["JUMP_ABSOLUTE"], (ABSOLUTE, 0))
            self.assertTrue(all(c == 0 for _, c in self.table["op_info"]))
        else:
            self.assertEqual(got["JUMP_BACKWARD"][0], REL_BACKWARD)
            self.assertGreater(max(c for _, c in self.table["op_info"]), 0)
        if MINOR == 12:
            self.assertTrue({260, 261} <= set(dis.hasjrel))  # pseudo-ops, skipped without error
        if MINOR == 13:
            self.assertIsInstance(dis._inline_cache_entries, dict)
            self.assertTrue({256, 257} <= set(dis.hasjrel))

    def test_named_opcodes(self):
        t = self.table
        for name in ("EXTENDED_ARG", "NOP", "JUMP_FORWARD", "LOAD_CONST", "POP_TOP"):
            self.assertEqual(t[name], dis.opmap[name], name)
        for name in ("CALL_FUNCTION", "CALL", "PRECALL", "CACHE", "PUSH_NULL", "RESUME",
                     "RETURN_GENERATOR", "END_FOR", "END_SEND", "CLEANUP_THROW"):
            self.assertEqual(t[name], dis.opmap.get(name, 0), name)
        if MINOR == 10:
            self.assertEqual((t["CALL"], t["RESUME"], t["PRECALL"]), (0, 0, 0))
        self.assertEqual(t["NOP_OPCODE"], dis.opmap["NOP"])
        self.assertEqual(t["JUMP_FORWARD_OPCODE"], dis.opmap["JUMP_FORWARD"])
        self.assertEqual(t["INSTRUMENTED_JUMP_FORWARD_OPCODE"],
                         dis.opmap.get("INSTRUMENTED_JUMP_FORWARD", 0))

    def test_callbacks_come_from_the_package(self):
        self.assertIs(self.table["cb_module_level"], stub.trace_callback_module_level)
        self.assertIs(self.table["cb_callable"], stub.trace_callback_callable)

    def test_get_opt_opcode(self):
        cases = [
            ({"X": 7}, "X", 7),
            ({}, "X", 0),  # missing: 0, error dropped
        ]
        for opmap, name, want in cases:
            self.assertEqual(rig.get_opt_opcode(opmap, name), want)
        for bad in (256, -1):
            with self.assertRaises(OverflowError):
                rig.get_opt_opcode({"X": bad}, "X")
        with self.assertRaises(TypeError):
            rig.get_opt_opcode({"X": "7"}, "X")

    def test_missing_package_fails_construction(self):
        saved = {k: sys.modules.pop(k) for k in list(sys.modules) if k.startswith("vorn")}
        path = sys.path[:]
        sys.path[:] = [p for p in sys.path if p not in ("", ".") and not p.endswith("rig")]
        try:
            with self.assertRaises(ImportError):
                rig.opcode_table()
        finally:
            sys.path[:] = path
            sys.modules.update(saved)


if __name__ == "__main__":
    unittest.main()
