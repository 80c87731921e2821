"""A shopping cart over the catalog."""

from .discounts import discount_for
from .pricing import MAX_QUANTITY, format_cents, with_tax


class Cart:
    def __init__(self, catalog, discount="none"):
        self.catalog = catalog
        self.discount = discount_for(discount)
        self.lines = {}

    def add(self, sku, qty=1):
        product = self.catalog.get(sku)
        if qty < 1:
            raise ValueError("the quantity must be positive")
        wanted = self.lines.get(sku, 0) + qty
        if wanted > MAX_QUANTITY:
            raise ValueError(f"at most {MAX_QUANTITY} of {sku} per cart")
        if wanted > product.stock:
            raise ValueError(f"only {product.stock} of {sku} in stock")
        self.lines[sku] = wanted

    def remove(self, sku, qty=1):
        held = self.lines.get(sku, 0)
        if qty > held:
            raise ValueError(f"the cart holds {held} of {sku}")
        if qty == held:
            del self.lines[sku]
        else:
            self.lines[sku] = held - qty

    def count(self):
        return sum(self.lines.values())

    def subtotal(self):
        return sum(self.catalog.get(sku).price_cents * qty for sku, qty in self.lines.items())

    def total(self):
        return with_tax(self.discount.apply(self.subtotal()))

    def receipt(self):
        rows = []
        for sku, qty in sorted(self.lines.items()):
            product = self.catalog.get(sku)
            rows.append(f"{product.name} x{qty} {format_cents(product.price_cents * qty)}")
        rows.append(f"total {format_cents(self.total())}")
        return "\n".join(rows)
