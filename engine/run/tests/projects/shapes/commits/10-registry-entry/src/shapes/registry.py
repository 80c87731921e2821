from shapes.circle import Circle
from shapes.square import Square

REGISTRY = {"square": Square, "round": Circle}


def make(name, *args):
    return REGISTRY[name](*args)
