import re

PATTERN = re.compile(r"^[a-z]+$")


def norm(text):
    return text.strip().lower()
