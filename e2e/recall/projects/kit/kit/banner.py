"""What a child interpreter prints: the test process imports the module, only the child
runs its functions."""

NAME = "kit"


def make_banner(name):
    return f"== {name} =="


def main():
    print(make_banner(NAME))
