import pytest

from shop.cart import Cart
from shop.pricing import MAX_QUANTITY


def test_empty_cart(cart):
    assert (cart.count(), cart.subtotal(), cart.total()) == (0, 0, 0)


def test_add_and_count(cart):
    cart.add("A100", 2)
    cart.add("D400")
    assert cart.count() == 3


def test_adding_again_adds_up(cart):
    cart.add("A100", 2)
    cart.add("A100", 3)
    assert cart.lines == {"A100": 5}


def test_sold_out_product(cart):
    with pytest.raises(ValueError, match="only 0 of B200 in stock"):
        cart.add("B200")


def test_quantity_must_be_positive(cart):
    with pytest.raises(ValueError, match="positive"):
        cart.add("A100", 0)


def test_at_most_max_quantity(catalog):
    cart = Cart(catalog)
    cart.lines["A100"] = MAX_QUANTITY
    with pytest.raises(ValueError, match="at most"):
        cart.add("A100")


def test_remove_part(cart):
    cart.add("A100", 3)
    cart.remove("A100", 2)
    assert cart.lines == {"A100": 1}


def test_remove_all(cart):
    cart.add("A100", 3)
    cart.remove("A100", 3)
    assert cart.lines == {}


def test_subtotal_and_total_with_tax(cart):
    cart.add("C300", 2)
    assert (cart.subtotal(), cart.total()) == (2900, 3480)


def test_total_with_student_discount(catalog):
    cart = Cart(catalog, discount="student")
    cart.add("E500", 1)
    assert cart.total() == 972


def test_receipt(cart):
    cart.add("A100", 2)
    cart.add("D400")
    assert cart.receipt() == "Apple x2 2.40\nDark chocolate x1 3.50\ntotal 7.08"


def test_receipt_of_empty_cart(cart):
    assert cart.receipt() == "total 0.00"
