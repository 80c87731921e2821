"""The product catalog, read from a CSV data file."""

import csv
import os
from dataclasses import dataclass

DATA_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "products.csv")


@dataclass(frozen=True)
class Product:
    sku: str
    name: str
    price_cents: int
    stock: int
    tags: tuple


class UnknownProduct(KeyError):
    pass


class Catalog:
    def __init__(self, path=DATA_FILE):
        self.path = path
        self._products = {}
        with open(path, newline="", encoding="utf-8") as f:
            for row in csv.DictReader(f):
                product = Product(row["sku"], row["name"], int(row["price_cents"]), int(row["stock"]),
                                  tuple(row["tags"].split()))
                if product.sku in self._products:
                    raise ValueError(f"{path}: sku {product.sku} listed twice")
                self._products[product.sku] = product

    def __len__(self):
        return len(self._products)

    def get(self, sku):
        try:
            return self._products[sku]
        except KeyError:
            raise UnknownProduct(sku) from None

    def search(self, term):
        term = term.lower()
        return [p for p in self._products.values() if term in p.name.lower()]

    def tagged(self, tag):
        return [p for p in self._products.values() if tag in p.tags]

    def in_stock(self):
        return [p for p in self._products.values() if p.stock > 0]

    def cheapest(self):
        return min(self._products.values(), key=lambda p: (p.price_cents, p.sku))
