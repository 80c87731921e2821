"""Measures processes that tests start (the sample's server). All a process runs counts for the
context it was started in, the baggage member "truth.context" of its BAGGAGE: as in the engine,
where a process started by a test or fixture is linked to that test's or fixture's span (a
request is attributed to the test that sent it only through a request span, an OpenTelemetry
server span, which the sample's stdlib server does not open). Registry reads and class
constructions are recorded as in the test process, into $TRUTH_CHILD_DATA.hooks.<pid>.json."""

import os

if os.environ.get("TRUTH_CHILD") and os.environ.get("TRUTH_CHILD_DATA"):
    import atexit
    import json
    import urllib.parse

    import coverage
    import truth_hooks

    def _context(baggage):
        for member in (baggage or "").split(","):
            key, _, value = member.strip().partition("=")
            if key == "truth.context":
                return urllib.parse.unquote(value.split(";")[0])
        return ""

    _cov = coverage.Coverage(data_file=os.environ["TRUTH_CHILD_DATA"], data_suffix=True,
                             source=[os.environ["TRUTH_SOURCE"]])
    truth_hooks.install(os.environ["TRUTH_SOURCE"])

    _cov.start()
    _cov.switch_context(_context(os.environ.get("BAGGAGE")))
    truth_hooks.set_context(_context(os.environ.get("BAGGAGE")))

    def _save():
        _cov.stop()
        _cov.save()
        with open(f"{os.environ['TRUTH_CHILD_DATA']}.hooks.{os.getpid()}.json", "w") as f:
            json.dump(truth_hooks.records(), f)

    atexit.register(_save)
