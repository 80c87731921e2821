"""Money in whole cents."""

TAX_RATE_PERCENT = 20
# The most of one product a cart may hold.
MAX_QUANTITY = 99


def percent_of(cents, percent):
    # Half a cent rounds up, as on a till receipt.
    return (cents * percent + 50) // 100


def with_tax(cents):
    return cents + percent_of(cents, TAX_RATE_PERCENT)


def format_cents(cents):
    sign = "-" if cents < 0 else ""
    cents = abs(cents)
    return f"{sign}{cents // 100}.{cents % 100:02d}"
