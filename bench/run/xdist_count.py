"""Counts the worker events the pytest-xdist controller handles and its CPU time over the
session; writes them as JSON to $XDIST_COUNT_OUT (the orchestration benchmark's anchor)."""
import json
import os
import resource

from xdist import dsession

_events = 0
_cpu_at_start = 0.0
_original_loop_once = dsession.DSession.loop_once


def _cpu():
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime


def _counted_loop_once(self):
    global _events
    _original_loop_once(self)  # one worker event per call
    _events += 1


dsession.DSession.loop_once = _counted_loop_once


def pytest_sessionstart(session):
    global _cpu_at_start
    _cpu_at_start = _cpu()


def pytest_sessionfinish(session):
    if hasattr(session.config, "workerinput"):
        return
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    passed = len(reporter.stats.get("passed", [])) if reporter else 0
    with open(os.environ["XDIST_COUNT_OUT"], "w") as out:
        json.dump({"events": _events, "tests": passed, "cpu_s": _cpu() - _cpu_at_start}, out)
