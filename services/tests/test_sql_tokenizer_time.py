"""Placeholders are scanned in linear time: long blank runs inside `{` cannot freeze the daemon."""

import time

import pytest

from test_clickhouse import ch
from vornsvc import chsql
from vornsvc.cherrors import ChError


@pytest.mark.parametrize("text", [
    "SELECT {a:" + " " * 100_000,
    "SELECT {a:" + " " * 100_000 + "x",
    "SELECT {" + " " * 100_000 + "a" + " " * 100_000 + ":",
    "SELECT " + "{a:x " * 20_000,
])
def test_unfinished_placeholders_fail_quickly(text):
    start = time.monotonic()
    with pytest.raises(ChError):
        chsql.parse(text)
    assert time.monotonic() - start < 2.0


def test_placeholders_still_parse():
    q = chsql.parse("SELECT { a : Array( String ) } , {b:UInt8}")
    assert [it.expr for it in q.items] == [chsql.Param("a", "Array( String )"), chsql.Param("b", "UInt8")]


def test_the_daemon_answers_at_once(daemon):
    start = time.monotonic()
    status, _, body = ch(daemon, "SELECT {a:" + " " * 4000)
    assert status == 400 and b"Syntax error" in body
    assert time.monotonic() - start < 2.0
