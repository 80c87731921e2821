import warnings

import pytest


def test_pass():
    pass


def test_fail():
    assert 1 + 1 == 3


def test_error_in_setup(broken_setup):
    pass


def test_error_in_teardown(broken_teardown):
    pass


@pytest.mark.skip(reason="skipped by mark")
def test_skip_mark():
    pass


def test_skip_in_code():
    pytest.skip("skipped in code")


@pytest.mark.xfail(reason="known bug")
def test_xfail():
    assert False


@pytest.mark.xfail(reason="fixed since")
def test_xpass():
    pass


@pytest.mark.xfail(reason="fixed since", strict=True)
def test_xpass_strict():
    pass


@pytest.mark.parametrize("n", [1, 2, 3])
def test_param(n):
    assert n != 2


def test_warns():
    warnings.warn("a user warning", UserWarning)


@pytest.mark.filterwarnings("error::DeprecationWarning")
def test_warning_as_error():
    warnings.warn("old", DeprecationWarning)
