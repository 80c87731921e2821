import unittest

import pytest

from pkg.platform_flags import IS_WIN


@unittest.skipUnless(IS_WIN, "Requires Windows")
class WindowsOnly(unittest.TestCase):
    def test_registry(self):
        pass


class Methods(unittest.TestCase):
    @unittest.skip("never")
    def test_skipped_method(self):
        pass

    def test_passes(self):
        pass


class SkippedInSetUp(unittest.TestCase):
    def setUp(self):
        self.skipTest("not here")

    def test_any(self):
        pass


@pytest.mark.skipif(not IS_WIN, reason="Requires Windows")
def test_skipif():
    pass


@pytest.mark.skip(reason="never")
def test_skip():
    pass


def test_skip_in_body():
    pytest.skip("not today")


def test_importorskip():
    pytest.importorskip("no_such_module_anywhere")


def test_plain():
    pass
