CALLS = []


class Spy:
    """A descriptor that notes every read of it."""

    def __get__(self, obj, cls=None):
        CALLS.append((obj, cls))
        return 1


class Holder:
    attr = Spy()

    class Inner:
        attr = Spy()


def test_no_descriptor_read_at_load():
    # plain pytest never reads the class attributes; nor may the engine when it loads the module
    assert CALLS == []
