"""A small kit whose tests reach code in the ways selection must follow."""
