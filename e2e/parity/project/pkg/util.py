def double(n):
    """Twice n.

    >>> double(2)
    4
    >>> double(3)
    7
    """
    return 2 * n
