from json import loads as parse


def read(path):
    with open(path) as f:
        return parse(f.read())
