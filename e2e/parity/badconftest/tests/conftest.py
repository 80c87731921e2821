import pytest
from helpers import make_client


@pytest.fixture
def client():
    return make_client()
