"""Fixtures: daemons started with `qk` in throw-away homes on free loopback ports."""

import pytest

from svc_helpers import Daemon


@pytest.fixture
def make_daemon(tmp_path):
    made = []

    def make(name="home", secure=False):
        d = Daemon(tmp_path / name, secure=secure)
        made.append(d)
        return d
    yield make
    for d in made:
        d.cleanup()


@pytest.fixture(scope="module")
def daemon(tmp_path_factory):
    d = Daemon(tmp_path_factory.mktemp("home"))
    d.up()
    yield d
    d.cleanup()
