def first_line(path):
    with open(path) as f:
        return f.readline().strip()


def open(path):
    return __import__("io").StringIO("shadowed\n")
