"""The options pytest-xdist declares (-n, --dist), without the rest of it: enough for the
plugin's usage check."""


def pytest_addoption(parser):
    group = parser.getgroup("xdist", "distributed and subprocess testing")
    group.addoption("-n", "--numprocesses", dest="numprocesses", default=None, metavar="numprocesses")
    group.addoption("--dist", dest="dist", default="no", metavar="distmode")
