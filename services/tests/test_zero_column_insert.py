"""Row bodies that decode to nothing must be refused, not loop for ever on the event loop."""

import urllib.request

from test_clickhouse import RB, ch, select


def test_header_without_columns_is_refused_and_the_daemon_answers(daemon):
    status, headers, body = ch(daemon, f"INSERT INTO configs(type) FORMAT {RB}", b"\x00\x01")
    assert status == 400 and headers["X-ClickHouse-Exception-Code"] == "117", body
    assert b"no columns" in body
    with urllib.request.urlopen(f"{daemon.web}/health", timeout=5) as r:
        assert r.status == 200
    assert select(daemon, "SELECT count() FROM configs")[1][0]["count()"] == 0


def test_an_empty_body_is_an_insert_of_no_rows(daemon):
    status, _, body = ch(daemon, f"INSERT INTO configs FORMAT {RB}", b"")
    assert status == 200, body
    status, _, body = ch(daemon, "INSERT INTO configs FORMAT RowBinary", b"")
    assert status == 200, body
