import pytest


@pytest.fixture(autouse=True)
def mode(monkeypatch):
    monkeypatch.setenv("PLUGS_MODE", "on")
