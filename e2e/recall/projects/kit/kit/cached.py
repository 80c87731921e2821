"""Lookups answered from a cache after their first call."""
import functools

RATES = {"eur": 100, "usd": 110, "gbp": 85}


@functools.lru_cache(maxsize=None)
def rate(currency):
    return RATES[currency]


@functools.cache
def convert(amount, currency):
    return amount * rate(currency) // 100


class Account:
    def __init__(self, balance, currency="eur"):
        self.balance = balance
        self.currency = currency

    @functools.cached_property
    def in_base(self):
        return convert(self.balance, self.currency)
