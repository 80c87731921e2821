from ast import literal_eval as parse


def read(path):
    with open(path) as f:
        return parse(f.read())
