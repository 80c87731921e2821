"""A function attribute holding the one instance."""

GREETING = "hello"


class Greeter:
    def __init__(self, word):
        self.word = word

    def greet(self, who):
        return f"{self.word}, {who}"


def get_instance():
    if not hasattr(get_instance, "_cached"):
        get_instance._cached = Greeter(GREETING)
    return get_instance._cached
