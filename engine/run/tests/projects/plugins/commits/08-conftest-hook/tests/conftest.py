import pathlib

import pytest


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: a slow test")


@pytest.fixture
def data_dir():
    return pathlib.Path(__file__).parent


def pytest_collection_modifyitems(items):
    for item in items:
        if item.name == "test_hooked":
            item.add_marker(pytest.mark.skip(reason="hooked"))
