from shop.models import Product
from shop.prices import discount


def test_label():
    assert Product(name="pen").label() == "product:pen"


def test_sep():
    assert Product.SEP == ":"


def test_discount():
    assert discount(100) == 90
