import ctypes
import os
import time

import pytest


def test_before():
    pass


def test_abort():
    os.abort()


def test_segfault():
    ctypes.string_at(0)


def test_os_exit():
    os._exit(3)


@pytest.mark.timeout(2)
def test_hang():
    time.sleep(600)


def test_after():
    pass
