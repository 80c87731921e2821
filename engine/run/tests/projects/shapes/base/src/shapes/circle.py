import math

from shapes.base import Shape
from shapes.config import PRECISION


class Circle(Shape):
    def __init__(self, r):
        self.r = r

    def area(self):
        return round(math.pi * self.r**2, PRECISION)
