"""A small shop: a product catalog read from a data file, carts, discount codes and prices."""
