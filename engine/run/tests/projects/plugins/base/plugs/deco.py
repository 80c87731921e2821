def doubled(fn):
    def wrap(*args):
        return 2 * fn(*args)

    return wrap


def tripled(fn):
    def wrap(*args):
        return 3 * fn(*args)

    return wrap


@doubled
def three():
    return 3
