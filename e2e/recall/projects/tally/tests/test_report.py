import pytest

from tally import summarize
from tally.report import parse

LINES = [
    "INFO:app: started",
    "WARN:app.db: slow   query",
    "ERROR:app.db: lost connection",
    "debug:app.cache: miss",
    "not a log line",
]


@pytest.mark.parametrize("line,want", [
    (LINES[0], ("info", "app", "started")),
    (LINES[1], ("warn", "app.db", "slow query")),
    (LINES[2], ("error", "app.db", "lost connection")),
    (LINES[3], ("debug", "app.cache", "miss")),
    (LINES[4], None),
    ("INFO:App: bad logger", None),
], ids=["info", "warn", "error", "debug", "no-level", "bad-logger"])
def test_parse(line, want):
    assert parse(line) == want


@pytest.mark.parametrize("threshold,want", [
    ("debug", {"debug": 1, "info": 1, "warning": 1, "error": 1}),
    ("info", {"debug": 0, "info": 1, "warning": 1, "error": 1}),
    ("warn", {"debug": 0, "info": 0, "warning": 1, "error": 1}),
    ("error", {"debug": 0, "info": 0, "warning": 0, "error": 1}),
])
def test_summarize(threshold, want):
    assert summarize(LINES, threshold) == want
