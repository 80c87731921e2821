VALUE = 0


def run():
    return VALUE
