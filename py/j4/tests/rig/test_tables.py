"""Line-table and exception-table codecs: fixed vectors, and every code object of the
standard library's top-level modules decoded and encoded again on this interpreter."""
import dis
import glob
import os
import sys
import sysconfig
import types
import unittest

import _vorn_j4_rig as rig

MINOR = sys.version_info[1]
# Location tables cut at every byte: the longest ones. Under the sanitizers fewer, and every
# seventh byte: each cut decodes the whole prefix again, and entries of one to a dozen bytes
# still meet the cuts at every offset of their own.
QUICK = os.environ.get("VORN_RIG_STDLIB_STRIDE", "1") != "1"
SWEPT = 4 if QUICK else 20
CUT_STRIDE = 7 if QUICK else 1


def pairs(*items):
    return bytes(b & 0xFF for pair in items for b in pair)


def stdlib_code_objects():
    """Every code object of the standard library's top-level modules."""
    stdlib = sysconfig.get_paths()["stdlib"]
    # Sanitizer runs look for memory faults, not for table shapes: a sample suffices there.
    stride = int(os.environ.get("VORN_RIG_STDLIB_STRIDE", "1"))
    for path in sorted(glob.glob(os.path.join(stdlib, "*.py")))[::stride]:
        with open(path, "rb") as f:
            source = f.read()
        try:
            top = compile(source, path, "exec", dont_inherit=True)
        except (SyntaxError, ValueError):
            continue  # e.g. a module of another Python version's grammar
        stack = [top]
        while stack:
            code = stack.pop()
            yield path, code
            stack.extend(c for c in code.co_consts if isinstance(c, types.CodeType))


def lines_per_unit(code):
    """The line of every code unit, as co_lines() reports it."""
    units = {}
    for start, end, line in code.co_lines():
        for offset in range(start, end, 2):
            units[offset] = line
    return units


class VectorTest(unittest.TestCase):
    def test_varint_be(self):
        cases = [
            (0, False, b"\x00"),
            (0, True, b"\x80"),
            (63, False, b"\x3f"),
            (64, False, b"\x41\x00"),
            (4095, False, b"\x7f\x3f"),
            (4096, True, b"\xc1\x40\x00"),
        ]
        for value, mark, want in cases:
            with self.subTest(value=value, mark=mark):
                self.assertEqual(rig.write_varint_be(value, mark), want)

    def test_exception_table(self):
        cases = [
            ([], b""),
            ([(10, 30, 40, 3)], b"\x85\x0a\x14\x03"),
            ([(0, 200, 4096, 0), (2, 4, 6, 1)], b"\x80\x41\x24\x60\x00\x00\x81\x01\x03\x01"),
        ]
        for entries, want in cases:
            with self.subTest(entries=entries):
                self.assertEqual(rig.encode_exception_table(entries), want)
                self.assertEqual(rig.decode_exception_table(want), entries)

    def test_line_table_311(self):
        cases = [
            ("ten units on line 7 from 5", 5, [(0, 20, 7)], b"\xef\x04\xe9\x00"),
            ("delta -1", 5, [(0, 2, 4)], b"\xe8\x03"),
            ("delta 40", 5, [(0, 2, 45)], b"\xe8\x50\x01"),
            ("empty entry still moves the line", 1, [(0, 0, 5), (0, 2, 6)], b"\xe8\x02"),
            ("gap before a line", 1, [(4, 6, 1)], b"\xf9\xe8\x00"),
            ("range without a line", 1, [(0, 18, None)], b"\xff\xf8"),
            ("empty", 1, [], b""),
        ]
        for name, first, entries, want in cases:
            with self.subTest(name):
                self.assertEqual(rig.encode_line_table_py311(first, entries), want)

    def test_line_table_310(self):
        cases = [
            ("jump of +300", 0, [(0, 2, 300)], pairs((0, 127), (0, 127), (2, 46))),
            ("jump of -300", 300, [(0, 2, 0)], pairs((0, -127), (0, -127), (2, -46))),
            ("600 bytes in one line", 0, [(0, 600, 2)], pairs((254, 2), (254, 0), (92, 0))),
            ("600 bytes without a line, then a line", 1, [(0, 600, None), (600, 602, 1)],
             pairs((254, -128), (254, -128), (92, -128), (2, 0))),
            ("gap before a line", 1, [(4, 6, 2)], pairs((4, -128), (2, 1))),
            ("zero-length entry", 1, [(0, 0, 3)], pairs((0, 2))),
            ("empty", 1, [], b""),
        ]
        for name, first, entries, want in cases:
            with self.subTest(name):
                self.assertEqual(rig.encode_line_table_py39_310(first, entries), want)


class StdlibTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.codes = list(stdlib_code_objects())

    def test_line_tables_keep_every_units_line(self):
        encode = rig.encode_line_table_py311 if MINOR > 10 else rig.encode_line_table_py39_310
        for path, code in self.codes:
            entries = rig.decode_line_table(code)
            self.assertEqual(entries, list(code.co_lines()), path)
            rebuilt = code.replace(co_linetable=encode(code.co_firstlineno, entries))
            self.assertEqual(lines_per_unit(rebuilt), lines_per_unit(code), (path, code.co_name))

    @unittest.skipIf(MINOR < 11, "no location tables before 3.11")
    def test_location_tables_equal_co_positions_and_round_trip(self):
        for path, code in self.codes:
            positions = list(code.co_positions())
            got = rig.decode_location_table_py311(code.co_firstlineno, code.co_linetable)
            self.assertEqual(got, positions, (path, code.co_name))
            table = rig.encode_location_table_py311(code.co_firstlineno, positions)
            self.assertEqual(list(code.replace(co_linetable=table).co_positions()), positions, (path, code.co_name))

    @unittest.skipIf(MINOR < 11, "no location tables before 3.11")
    def test_truncated_location_tables_fail_cleanly(self):
        tables = sorted(((c.co_firstlineno, c.co_linetable) for _, c in self.codes), key=lambda t: len(t[1]))[-SWEPT:]
        for first, table in tables:
            whole = rig.decode_location_table_py311(first, table)
            for cut in range(0, len(table), CUT_STRIDE):
                try:
                    got = rig.decode_location_table_py311(first, table[:cut])
                except SystemError:
                    continue
                self.assertEqual(got, whole[:len(got)])

    @unittest.skipIf(MINOR < 11, "no exception tables before 3.11")
    def test_exception_tables_round_trip_and_equal_dis(self):
        tables = 0
        for path, code in self.codes:
            table = code.co_exceptiontable
            entries = rig.decode_exception_table(table)
            want = [(e.start, e.end, e.target, e.depth << 1 | e.lasti)
                    for e in dis._parse_exception_table(code)]
            self.assertEqual(entries, want, (path, code.co_name))
            self.assertEqual(rig.encode_exception_table(entries), table, (path, code.co_name))
            tables += bool(table)
        self.assertGreater(tables, 10)

    @unittest.skipIf(MINOR < 11, "no exception tables before 3.11")
    def test_truncated_tables_fail_cleanly(self):
        tables = sorted((c.co_exceptiontable for _, c in self.codes), key=len)[-20:]
        for table in tables:
            whole = rig.decode_exception_table(table)
            for cut in range(len(table)):
                try:
                    got = rig.decode_exception_table(table[:cut])
                except SystemError:
                    continue
                # A cut between entries decodes to the entries before it.
                self.assertEqual(got, whole[:len(got)])

    def test_decode_line_table_errors(self):
        class Broken:
            def co_lines(self):
                yield (0, 2, 1)
                yield (-2, 0, 1)

        with self.assertRaises(OverflowError):
            rig.decode_line_table(Broken())
        with self.assertRaises(AttributeError):
            rig.decode_line_table(object())


if __name__ == "__main__":
    unittest.main()
