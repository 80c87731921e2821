"""Coverage stand-in: a pytest plugin that records, per test id, the project lines run in
setup, call and teardown (each with the first line of the code object that ran it: a `def`
line runs in the enclosing frame, its body in the function's), the fixtures used, the project classes whose __init__/__new__ ran,
the project files opened and the outcome; and the same for collection ("program.load").

Loaded with `-p trace_plugin` (its folder on PYTHONPATH); writes JSON to $VORN_TRACE_OUT.
"""

import functools
import json
import os
import sys

ROOT = os.path.realpath(os.environ.get("VORN_TRACE_ROOT", os.getcwd()))
OUT = os.environ.get("VORN_TRACE_OUT")


def _new_record():
    return {"lines": {}, "fixtures": set(), "inits": set(), "opened": set(), "outcome": {}}


_records = {}
_current = [None]  # the record lines go to; None outside a traced phase


@functools.lru_cache(maxsize=None)
def _project_file(path):
    # Cached: every call and line event of every frame asks, pytest's own included.
    if not os.path.isabs(path):
        return None  # "<frozen os>", "<string>", generated code
    path = os.path.realpath(path)
    if path == ROOT or not path.startswith(ROOT + os.sep):
        return None
    return os.path.relpath(path, ROOT)


def _local(frame, event, arg):
    rec = _current[0]
    if rec is not None and event == "line":
        rel = _project_file(frame.f_code.co_filename)
        if rel is not None:
            rec["lines"].setdefault(rel, set()).add((frame.f_code.co_firstlineno, frame.f_lineno))
    return _local


def _global(frame, event, arg):
    rec = _current[0]
    if rec is None:
        return None
    rel = _project_file(frame.f_code.co_filename)
    if rel is None:
        return None
    first = frame.f_code.co_firstlineno
    rec["lines"].setdefault(rel, set()).add((first, first))
    if frame.f_code.co_name in ("__init__", "__new__"):
        cls = frame.f_locals.get("self", frame.f_locals.get("cls"))
        if cls is not None:
            cls = cls if isinstance(cls, type) else type(cls)
            rec["inits"].add(f"{cls.__module__}.{cls.__qualname__}")
    return _local


def _audit(event, args):
    rec = _current[0]
    if rec is None or event != "open" or not isinstance(args[0], (str, bytes, os.PathLike)):
        return
    rel = _project_file(os.fsdecode(args[0]))
    if rel is not None:
        rec["opened"].add(rel)


sys.addaudithook(_audit)


def _start(key):
    _current[0] = _records.setdefault(key, _new_record())
    sys.settrace(_global)


def _stop():
    sys.settrace(None)
    _current[0] = None


# Initial conftests load before any configure hook: collection starts with the plugin.
_start("program.load")


def pytest_collection_finish(session):
    _stop()


def _phase_wrapper(item):
    _start(item.nodeid)
    try:
        yield
    finally:
        _stop()


import pytest  # noqa: E402


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_setup(item):
    yield from _phase_wrapper(item)
    _records[item.nodeid]["fixtures"].update(getattr(item, "fixturenames", ()))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_call(item):
    yield from _phase_wrapper(item)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_teardown(item):
    yield from _phase_wrapper(item)


def pytest_runtest_logreport(report):
    rec = _records.setdefault(report.nodeid, _new_record())
    rec["outcome"][report.when] = report.outcome


def pytest_unconfigure(config):
    _stop()
    if not OUT:
        return
    doc = {
        key: {
            "lines": {f: sorted(ls) for f, ls in sorted(r["lines"].items())},
            "fixtures": sorted(r["fixtures"]),
            "inits": sorted(r["inits"]),
            "opened": sorted(r["opened"]),
            "outcome": r["outcome"],
        }
        for key, r in _records.items()
    }
    with open(OUT, "w") as f:
        json.dump(doc, f, indent=1, sort_keys=True)
