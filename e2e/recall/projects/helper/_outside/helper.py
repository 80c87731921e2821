import pkg


def freeze():
    return pkg.ZERO


def limit():
    return pkg.LIMIT
