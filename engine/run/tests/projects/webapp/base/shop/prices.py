TAX = 20


def gross(net):
    """
    >>> gross(100)
    120
    """
    return net + net * TAX // 100


def discount(price, rate=10):
    return price - price * rate // 100
