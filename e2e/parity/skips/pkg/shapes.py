class Square:
    """A square of a side.

    >>> 2 * 2
    4
    """

    def __init__(self, side):
        self.side = side
