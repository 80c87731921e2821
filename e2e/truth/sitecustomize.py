"""Measures processes that tests start (the sample's server) with per-request contexts: the
context a process starts in, and that of each HTTP request it serves, comes from the baggage
member "truth.context" (environment variable BAGGAGE, request header "baggage"). Registry reads
are recorded as in the test process, into $TRUTH_CHILD_DATA.registry.<pid>.json."""

import os

if os.environ.get("TRUTH_CHILD") and os.environ.get("TRUTH_CHILD_DATA"):
    import atexit
    import http.server
    import json
    import urllib.parse

    import coverage
    import truth_registry

    def _context(baggage):
        for member in (baggage or "").split(","):
            key, _, value = member.strip().partition("=")
            if key == "truth.context":
                return urllib.parse.unquote(value.split(";")[0])
        return ""

    _cov = coverage.Coverage(data_file=os.environ["TRUTH_CHILD_DATA"], data_suffix=True,
                             source=[os.environ["TRUTH_SOURCE"]])
    truth_registry.install(os.environ["TRUTH_SOURCE"])

    def _switch(context):
        _cov.switch_context(context)
        truth_registry.set_context(context)

    _cov.start()
    _switch(_context(os.environ.get("BAGGAGE")))
    _parse_request = http.server.BaseHTTPRequestHandler.parse_request

    def _parse_request_in_context(self):
        ok = _parse_request(self)
        if ok:
            _switch(_context(self.headers.get("baggage")))
        return ok

    http.server.BaseHTTPRequestHandler.parse_request = _parse_request_in_context

    def _save():
        _cov.stop()
        _cov.save()
        with open(f"{os.environ['TRUTH_CHILD_DATA']}.registry.{os.getpid()}.json", "w") as f:
            json.dump(truth_registry.reads_json(), f)

    atexit.register(_save)
