import abc


class Shape(abc.ABC):
    SIDES = 0
    UNIT = "cm"

    @abc.abstractmethod
    def area(self):
        ...

    def describe(self):
        return f"{type(self).__name__} with {self.SIDES} sides in {self.UNIT}"

    @classmethod
    def kind(cls):
        return f"{cls.SIDES}-gon"
