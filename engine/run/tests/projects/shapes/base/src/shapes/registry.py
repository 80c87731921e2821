from shapes.circle import Circle
from shapes.square import Square

REGISTRY = {"square": Square, "circle": Circle}


def make(name, *args):
    return REGISTRY[name](*args)
