from shapes.base import Shape
from shapes.config import PRECISION


class Square(Shape):
    SIDES = 4

    def __init__(self, side):
        self.side = side

    def area(self):
        return round(self.side * self.side, PRECISION)

    def perimeter(self):
        return 2 * self.SIDES * self.side
