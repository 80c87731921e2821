from shapes.base import Shape
from shapes.square import Square
from shapes.circle import Circle
from shapes.registry import REGISTRY, make
from shapes.config import TIMEOUT, scale
