import unittest

import pytest

class TestWithClassFixture:
    @pytest.fixture(scope="class")
    def shared(self):
        yield []

    def test_one(self, shared, per_module):
        shared.append(1)

    def test_two(self, shared):
        assert isinstance(shared, list)


class Case(unittest.TestCase):
    def setUp(self):
        self.value = 2

    def test_ok(self):
        self.assertEqual(self.value, 2)

    def test_fails(self):
        self.assertEqual(self.value, 3)

    @unittest.skip("not here")
    def test_skipped(self):
        pass
