"""SpanResult through the test module, on whichever interpreter runs this file."""
import unittest

from _vorn_py_infra_test import SpanResult, from_engine, to_engine

MEMBERS = [
    ("NOT_SET", 0), ("OK", 1), ("FAILED", 2), ("ERROR", 3), ("SKIPPED_IN_CODE", 4),
    ("KILLED", 5), ("XPASS", 6), ("XFAIL", 7), ("SKIPPED_BY_CONFIG", 8),
    ("INTERNAL_ERROR", 9), ("OK_FLAKY", 10), ("SKIPPED_AUTO", 11), ("TIMEOUT", 13),
]


class SpanResultTest(unittest.TestCase):
    def test_members_numbers_and_repr(self):
        for name, number in MEMBERS:
            with self.subTest(name):
                member = getattr(SpanResult, name)
                self.assertEqual(int(member), number)
                self.assertEqual(repr(member), "SpanResult." + name)
                self.assertIs(member, getattr(SpanResult, name))

    def test_no_member_for_12(self):
        numbers = {int(v) for v in vars(SpanResult).values() if isinstance(v, SpanResult)}
        self.assertEqual(numbers, {n for _, n in MEMBERS})
        self.assertNotIn(12, numbers)

    def test_engine_values_give_the_shared_instances(self):
        for name, number in MEMBERS:
            with self.subTest(name):
                self.assertIs(from_engine(number), getattr(SpanResult, name))
                self.assertEqual(to_engine(getattr(SpanResult, name)), number)
        self.assertIs(from_engine(12), SpanResult.SKIPPED_AUTO)
        for bad in (14, 255):
            with self.subTest(bad):
                with self.assertRaises(ValueError):
                    from_engine(bad)

    def test_comparison(self):
        self.assertFalse(SpanResult.OK == SpanResult.FAILED)
        self.assertTrue(SpanResult.OK != SpanResult.FAILED)
        self.assertTrue(SpanResult.OK == from_engine(1))
        self.assertTrue(SpanResult.OK != 1)
        self.assertFalse(SpanResult.OK == 1)
        for op in ("__lt__", "__le__", "__gt__", "__ge__"):
            with self.subTest(op):
                self.assertIs(getattr(SpanResult.OK, op)(SpanResult.FAILED), NotImplemented)
        with self.assertRaises(TypeError):
            SpanResult.OK < SpanResult.FAILED

    def test_only_instances_convert(self):
        for bad in (1, "OK", None, SpanResult):
            with self.subTest(repr(bad)):
                with self.assertRaises(TypeError):
                    to_engine(bad)

    def test_cannot_be_created_from_python(self):
        with self.assertRaises(TypeError):
            SpanResult()
        self.assertEqual(SpanResult.__module__, "vorn.sensor.j4")


if __name__ == "__main__":
    unittest.main()
