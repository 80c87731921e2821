"""pytest plugin of the sample's ground truth (loaded with -p truth_plugin under coverage run).

Gives every test, and every fixture, a coverage context of its own; hands the current context
to child processes and HTTP requests as W3C baggage (member "truth.context"); records which
fixtures each test used, which keys of the project's registries each context read and which
of its classes it constructed (truth_hooks.py), and which tests failed. Writes it all as JSON
to $TRUTH_OUT at the end of the session.
"""

import json
import os
import urllib.parse

import pytest
from _pytest import fixtures

try:
    import coverage
except ImportError:  # plain runs of a change need no coverage
    coverage = None

import truth_hooks

current = ""
used_fixtures = {}
failed = []
collected = []
# Children see that they run under the truth plugin (see sitecustomize.py).
os.environ["TRUTH_CHILD"] = "1"
truth_hooks.install(os.environ["TRUTH_SOURCE"])


def switch(context):
    global current
    current = context
    truth_hooks.set_context(context)
    cov = coverage.Coverage.current() if coverage else None
    if cov is not None:
        cov.switch_context(context)
    os.environ["BAGGAGE"] = "truth.context=" + urllib.parse.quote(context, safe="")


def fixture_context(fixturedef):
    return f"fixture:{fixturedef.baseid}::{fixturedef.argname}"


_finish = fixtures.FixtureDef.finish


def finish(self, request):
    # A fixture's teardown counts for the fixture, like its set-up.
    previous = current
    switch(fixture_context(self))
    try:
        return _finish(self, request)
    finally:
        switch(previous)


fixtures.FixtureDef.finish = finish


@pytest.hookimpl(hookwrapper=True)
def pytest_fixture_setup(fixturedef, request):
    previous = current
    switch(fixture_context(fixturedef))
    try:
        yield
    finally:
        switch(previous)


def _in_test(item):
    switch(item.nodeid)
    yield
    switch("")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_setup(item):
    yield from _in_test(item)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_call(item):
    yield from _in_test(item)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_teardown(item, nextitem):
    yield from _in_test(item)
    infos = item._fixtureinfo.name2fixturedefs
    used_fixtures[item.nodeid] = sorted(fixture_context(infos[n][-1]) for n in item.fixturenames if infos.get(n))


def pytest_collection_modifyitems(items):
    collected.extend(item.nodeid for item in items)


def pytest_runtest_logreport(report):
    if report.failed and report.nodeid not in failed:
        failed.append(report.nodeid)


def pytest_sessionfinish(session):
    with open(os.environ["TRUTH_OUT"], "w") as f:
        json.dump({"collected": collected, "failed": failed, "fixtures": used_fixtures, **truth_hooks.records()},
                  f, indent=1)
