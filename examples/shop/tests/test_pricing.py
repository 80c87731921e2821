import pytest

from shop.pricing import TAX_RATE_PERCENT, format_cents, percent_of, with_tax


@pytest.mark.parametrize("cents, percent, expected", [(1000, 10, 100), (5, 10, 1), (4, 10, 0), (0, 40, 0)])
def test_percent_of_rounds_half_up(cents, percent, expected):
    assert percent_of(cents, percent) == expected


def test_with_tax_adds_the_rate():
    assert with_tax(1000) == 1000 + 10 * TAX_RATE_PERCENT


@pytest.mark.parametrize("cents, text", [(0, "0.00"), (5, "0.05"), (1450, "14.50"), (-120, "-1.20")])
def test_format_cents(cents, text):
    assert format_cents(cents) == text
