import os


def test_env():
    assert os.environ.get("PLUGS_MODE") is None
