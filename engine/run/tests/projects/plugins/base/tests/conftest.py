import pathlib

import pytest


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: a slow test")


@pytest.fixture
def data_dir():
    return pathlib.Path(__file__).parent
