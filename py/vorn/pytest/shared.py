"""What the plugin's roles share: the extension module, span flags, and the test report that
travels from a worker to the master as bytes: JSON of
{"nodeid", "reports": [pytest_report_to_serializable of each phase], "reasons": [...],
"warnings": [{"message", "category", "filename", "lineno", "nodeid", "when"}, ...] (optional),
"interrupted": a report whose longrepr is the KeyboardInterrupt the test raised (optional)}.
"""
import json
import os

from _pytest.reports import TestReport

__all__ = ["classify_reports", "encode_report", "decode_report", "warnings_of", "interruption_of", "from_serializable", "marks_of", "fixture_map",
           "set_baggage", "j4_module", "span_result"]

# pytest's fixture scopes as span flags (the low five bits of a fixture span's flag word).
FIXTURE_SCOPES = {"function": 16, "class": 17, "module": 18, "package": 19, "session": 20}
# A fixture span records into a shared coverage span named by type and name (coverage mode 1).
COVERAGE_SHARED = 1
MARK_PREFIX = "vorn_"
COLLECT_SPAN_NAME = "collect"
# when this process began the engine's start (time.time()), for pytest's summary time
engine_start = [None]
# (the inputs' part, the whole fingerprint, the environment) this run started with, when a
# no-change verdict may be recorded for the next run (`vorn.pytest.fast`)
fast_fingerprint = [None]


_j4 = []


def j4_module():
    """The extension module (imported only under --vorn; looked up per fixture and test)."""
    if not _j4:
        from vorn.sensor.j4 import j4

        _j4.append(j4)
    return _j4[0]


def span_result(name):
    return getattr(j4_module().SpanResult, name)


# ---- reports ----


def encode_report(config, nodeid, reports, reasons, warnings=(), interrupted=None):
    data = {
        "nodeid": nodeid,
        "reports": [config.hook.pytest_report_to_serializable(config=config, report=r) for r in reports],
        "reasons": list(reasons),
    }
    if warnings:
        data["warnings"] = list(warnings)
    if interrupted is not None:
        data["interrupted"] = config.hook.pytest_report_to_serializable(config=config, report=interrupted)
    # user_properties and the like may hold anything: such values travel as their repr
    return json.dumps(data, default=repr).encode()


def from_serializable(config, data):
    rep = config.hook.pytest_report_from_serializable(config=config, data=data)
    # JSON has no tuples: a skip's (path, line, reason) comes back as a list
    if rep is not None and isinstance(rep.longrepr, list):
        rep.longrepr = tuple(rep.longrepr)
    return rep


def warnings_of(raw):
    """The warnings a report's bytes carry (none when they do not decode)."""
    try:
        found = json.loads(bytes(raw)).get("warnings", [])
        return [w for w in found if isinstance(w, dict)]
    except Exception:  # noqa: BLE001 - decode_report tells of bytes that do not decode
        return []


def interruption_of(config, raw):
    """The KeyboardInterrupt a test raised, as pytest shows it (an exception repr), or None."""
    try:
        data = json.loads(bytes(raw)).get("interrupted")
        rep = from_serializable(config, data) if isinstance(data, dict) else None
        return rep.longrepr if rep is not None and rep.longrepr is not None else None
    except Exception:  # noqa: BLE001 - decode_report tells of bytes that do not decode
        return None


def decode_report(config, raw):
    """(nodeid, reports, reasons) of report bytes; bytes that do not decode give one failed
    report, so a lost result is never read as a pass."""
    try:
        data = json.loads(bytes(raw))
        nodeid = data["nodeid"]
        reports = [from_serializable(config, d) for d in data["reports"]]
        reasons = [str(r) for r in data.get("reasons", [])]
        if any(r is None for r in reports):
            raise ValueError("a report of an unknown kind")
        return nodeid, reports, reasons
    except Exception as e:  # noqa: BLE001 - whatever the bytes hold, the test shows as failed
        text = f"vorn: unreadable test report ({type(e).__name__}: {e}): {bytes(raw)[:200]!r}"
        rep = TestReport("<unknown>", ("<unknown>", None, "<unknown>"), {}, "failed", text, "call")
        return rep.nodeid, [rep], []


def classify_reports(reports, skipped_by_config=False):
    """The span result name of a test from its phase reports, and the error text to record
    (or None)."""
    by = {r.when: r for r in reports}
    setup, call, teardown = by.get("setup"), by.get("call"), by.get("teardown")
    error = next((r.longreprtext for r in reports if r.failed), None)
    if setup is not None and setup.skipped:
        if hasattr(setup, "wasxfail"):
            result = "XFAIL"
        else:
            result = "SKIPPED_BY_CONFIG" if skipped_by_config else "SKIPPED_IN_CODE"
    elif setup is not None and setup.failed:
        result = "ERROR"
    elif call is None:
        result = "ERROR" if error else "NOT_SET"
    elif call.skipped:
        if hasattr(call, "wasxfail"):
            result = "XFAIL"
        else:
            # a unittest skip decorator raises its skip in the call
            result = "SKIPPED_BY_CONFIG" if skipped_by_config else "SKIPPED_IN_CODE"
    elif call.failed:
        result = "FAILED"
    elif hasattr(call, "wasxfail"):
        result = "XPASS"
    else:
        result = "OK"
    if teardown is not None and teardown.failed and result not in ("FAILED", "ERROR"):
        result = "ERROR"
    return result, error


def marks_of(item):
    """The test's vorn marks by name without the prefix ("node_mutex", "main_worker")."""
    names = []
    for mark in item.iter_markers():
        if mark.name.startswith(MARK_PREFIX):
            name = mark.name[len(MARK_PREFIX):]
            if name not in names:
                names.append(name)
    return names


def fixture_map(item):
    info = getattr(item, "_fixtureinfo", None)
    return dict(info.name2fixturedefs) if info is not None else {}


def set_baggage(j4):
    """The current run context in the environment (BAGGAGE), for the processes started now.
    Called around every fixture and test: only what differs from the environment as it is now
    (a test may have changed it) is written."""
    env, fds = j4.get_subproc_init(True)
    environ = os.environ
    if "BAGGAGE" not in env and "BAGGAGE" in environ:
        del environ["BAGGAGE"]
    for k, v in env.items():
        if environ.get(k) != v:
            environ[k] = v
    for fd in fds:
        os.set_inheritable(fd, True)
