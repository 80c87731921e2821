"""Odd requests get a 4xx answer in the service's error form, never a 500 or a dropped connection."""

import json
import os

import pytest

from svc_helpers import http
from test_clickhouse import ch
from test_web import NOTIFY


def test_subquery_inside_an_array_parameter(daemon):
    status, headers, body = ch(daemon, "SELECT {a:Array(UInt8)}", param_a="[(SELECT 1)]")
    assert status == 400 and headers["X-ClickHouse-Exception-Code"] == "457", body
    assert b"not a constant" in body


@pytest.mark.parametrize("query_id", ["a\r\nX-Injected: 1", "a\nb", "a\rb", "a\x00b"], ids=["crlf", "lf", "cr", "nul"])
def test_query_id_with_control_characters(daemon, query_id):
    status, headers, body = ch(daemon, "SELECT 1", query_id=query_id)
    assert status == 400 and headers["X-ClickHouse-Exception-Code"] == "36", body
    assert "X-Injected" not in headers
    assert headers["X-ClickHouse-Query-Id"] != query_id


@pytest.mark.parametrize("label,body", [
    ("nested message", json.dumps({**NOTIFY, "message": "X"}).replace('"X"', "[" * 100_000 + "]" * 100_000)),
    ("nested recipient", '{"recipients": [' + "[" * 5_000 + "]" * 5_000 + '], "job_id": "j", "event": "started",'
                         ' "message": 1}'),
    ("lone surrogate", json.dumps({**NOTIFY, "message": "X"}).replace('"X"', '"\\ud800"')),
    ("lone surrogate in a job id", json.dumps({**NOTIFY, "job_id": "X"}).replace('"X"', '"\\udfff"')),
], ids=lambda v: v if len(v) < 40 else "")
def test_hostile_notifications(daemon, label, body):
    path = os.path.join(daemon.home, "web", "notify.jsonl")
    before = os.path.getsize(path) if os.path.exists(path) else 0
    status, headers, reply = http("POST", f"{daemon.web}/api/collector/notifyUser", body.encode())
    assert status == 400, (label, reply[:200])
    assert headers["Content-Type"].startswith("application/json")
    assert "error" in json.loads(reply)
    assert (os.path.getsize(path) if os.path.exists(path) else 0) == before
