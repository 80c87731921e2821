"""Discount codes: a registry of the codes a customer may give."""

from dataclasses import dataclass

from .pricing import percent_of


@dataclass(frozen=True)
class Discount:
    code: str
    percent: int
    min_total_cents: int = 0

    def apply(self, cents):
        if cents < self.min_total_cents:
            return cents
        return cents - percent_of(cents, self.percent)


DISCOUNTS = {
    "none": Discount("none", 0),
    "student": Discount("student", 10),
    "vip": Discount("vip", 25, min_total_cents=1000),
    "staff": Discount("staff", 40),
}


def discount_for(code):
    try:
        return DISCOUNTS[code]
    except KeyError:
        raise ValueError(f"unknown discount code {code!r}") from None


def codes():
    return sorted(DISCOUNTS)
