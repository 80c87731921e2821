import pytest

SETUPS = []


@pytest.fixture
def broken_setup():
    raise RuntimeError("set-up fails")


@pytest.fixture
def broken_teardown():
    yield
    raise RuntimeError("teardown fails")


@pytest.fixture(scope="module")
def per_module(request):
    # one set-up per module and process: a second one in the same process means a module was
    # set up twice without its teardown
    name = request.module.__name__
    assert name not in SETUPS, f"{name} set up twice"
    SETUPS.append(name)
    yield name
    SETUPS.remove(name)
