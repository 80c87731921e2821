import pytest

from shop.discounts import codes, discount_for


def test_codes():
    assert codes() == ["none", "staff", "student", "vip"]


def test_no_discount():
    assert discount_for("none").apply(1000) == 1000


def test_student_discount():
    assert discount_for("student").apply(1000) == 900


def test_staff_discount():
    assert discount_for("staff").apply(1000) == 600


def test_vip_discount_above_minimum():
    assert discount_for("vip").apply(2000) == 1500


def test_vip_discount_below_minimum():
    assert discount_for("vip").apply(999) == 999


def test_unknown_code():
    with pytest.raises(ValueError, match="unknown discount code 'gold'"):
        discount_for("gold")
