import os
import sys

import pytest


def mul(a, b):
    return a * b


@pytest.fixture
def noisy():
    print("out-of-setup-noisy")
    yield
    print("out-of-teardown-noisy")


@pytest.mark.parametrize("n", range(40))
def test_quiet_pass(n):
    print(f"out-of-pass-{n}")


def test_print_fail():
    print("out-of-print-fail")
    assert mul(2, 2) == 5


def test_fail():
    assert mul(2, 3) == 7


def test_stderr_fail():
    print("err-of-stderr-fail", file=sys.stderr)
    assert mul(3, 3) == 10


def test_setup_fail(noisy):
    print("out-of-setup-fail")
    assert os.sep == "no"
