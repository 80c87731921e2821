"""Functions tested by their doctests only."""


def double(x):
    """
    >>> double(4)
    8
    """
    return x * 2


class Greeter:
    def greet(self, who):
        """
        >>> Greeter().greet("ann")
        'hello ann'
        """
        return "hello " + who
