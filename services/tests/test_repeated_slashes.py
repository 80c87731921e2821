"""A client whose base address ends in "/" sends "//path": it reaches the same handlers."""

import json
import urllib.parse

from svc_helpers import http


def test_repeated_slashes_are_merged(daemon):
    base = f"{daemon.web}/"
    status, _, body = http("GET", f"{base}/getEnvConfig?client=internal")
    assert status == 200 and json.loads(body)["typ"] == "local"
    q = urllib.parse.urlencode({"query": "SELECT 1"})
    assert http("POST", f"{base}//clickhouse?{q}", b"")[:3:2] == (200, b"1\n")
    assert http("GET", f"{base}/clickhouse/?{q}")[2] == b"1\n"
    assert http("GET", f"{base}/health")[0] == 200
    assert http("GET", f"{base}/nothing")[0] == 404
