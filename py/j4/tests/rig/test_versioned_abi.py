"""Interned strings and the layout facts the probes were designed for."""
import sys
import unittest

import _vorn_j4_rig as rig

MINOR = sys.version_info[1]
# The executed instruction array inside a code object, by minor version (3.14: 208, not
# present here).
EXECUTED_CODE_OFFSET = {11: 184, 12: 192, 13: 200, 14: 208}


class VersionedAbiTest(unittest.TestCase):
    def test_layout_matches_the_design(self):
        got = rig.layout()
        self.assertEqual(got["str_state_offset"], 32)
        if MINOR == 10:
            self.assertIsNone(got["executed_code_offset"])
        else:
            self.assertEqual(got["executed_code_offset"], EXECUTED_CODE_OFFSET[MINOR])

    def test_is_interned(self):
        built = "".join(["run", "time", str(id(self))])
        self.assertFalse(rig.is_interned(built))
        self.assertTrue(rig.is_interned(sys.intern(built)))
        self.assertTrue(rig.is_interned("identifier_literal"))
        with self.assertRaises(TypeError):
            rig.is_interned(b"bytes")


if __name__ == "__main__":
    unittest.main()
