from kit.screen import describe
from kit.tokens import TOKEN


def test_token_info():
    assert TOKEN.info() == "token:2"


def test_describe_default():
    assert describe() == "steady:0"
