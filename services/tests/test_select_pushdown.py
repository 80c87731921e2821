"""Lookups select their rows in SQLite (indexes on the lookup keys, FINAL by key) and give the
same answers as reading the whole table; statements run off the event loop."""

import threading
import time
import urllib.request
import uuid

from rowbinary import insert_body
from test_clickhouse import ch, columns_of, insert, job_row, lit, select


def ids(rows):
    return [(r["id"], r["num_ok"]) for r in rows]


def test_final_chooses_the_newest_row_before_other_conditions(daemon):
    a, b = str(uuid.uuid4()), str(uuid.uuid4())
    insert(daemon, "job_status", [job_row(id=a, branch="old", num_ok=1), job_row(id=b, branch="old", num_ok=1),
                                  job_row(id=a, branch="new", num_ok=2)])
    sel = lambda where, **kw: ids(select(daemon, f"SELECT * FROM job_status FINAL WHERE {where}", **kw)[1])
    assert sel(f"id = {lit(a)} AND branch = 'old'") == []  # the newest row of a is on "new"
    assert sel(f"id = {lit(a)} AND branch = 'new'") == [(a, 2)]
    assert sel(f"branch = 'old' AND id IN ({lit(a)}, {lit(b)})") == [(b, 1)]
    assert sel("id IN {ids:Array(UUID)} AND num_ok >= 1", param_ids=f"['{a}','{b}']") == [(b, 1), (a, 2)]
    assert sel(f"{lit(a)} = id") == [(a, 2)]
    assert sel(f"id = {lit(a)} OR id = {lit(b)}") == [(b, 1), (a, 2)]
    plain = select(daemon, f"SELECT * FROM job_status WHERE id = {lit(a)} AND branch = 'old'")[1]
    assert ids(plain) == [(a, 1)]
    # Values that no stored row can hold still answer as the full read does.
    assert sel(f"id = {lit(a)} AND serial = -1") == []
    assert sel("id = {i:UUID}", param_i=a) == [(a, 2)]
    status, headers, _ = ch(daemon, "SELECT * FROM job_status WHERE id = 'zz'")
    assert headers["X-ClickHouse-Exception-Code"] == "376"


def test_keys_of_two_columns_and_integer_lookups(daemon):
    cols = columns_of("user_configs")
    rows = [["gh", "1", "s1", "", 0], ["gh", "2", "s2", "", 0], ["gh", "1", "s3", "", 0], ["gl", "1", "s4", "", 0]]
    insert(daemon, "user_configs", rows, cols)
    got = select(daemon, "SELECT slack FROM user_configs FINAL WHERE authority = 'gh' AND id = '1'")[1]
    assert got == [{"slack": b"s3"}]
    got = select(daemon, "SELECT slack FROM user_configs FINAL WHERE id = '1' ORDER BY slack")[1]
    assert got == [{"slack": b"s3"}, {"slack": b"s4"}]

    job = str(uuid.uuid4())
    span_cols = columns_of("sub_spans")
    insert(daemon, "sub_spans", [[job, p, "t", "t", 1, 0, 1, 1, 1, 1, 0] for p in (1, 2, 1 << 63, (1 << 64) - 1)],
           span_cols)
    got = select(daemon, f"SELECT parent_id FROM sub_spans WHERE job_id = {lit(job)} AND parent_id IN "
                         f"(2, {(1 << 64) - 1}, 9)")[1]
    assert [r["parent_id"] for r in got] == [2, (1 << 64) - 1]
    got = select(daemon, f"SELECT count() FROM sub_spans WHERE job_id = {lit(job)} AND parent_id = {1 << 63}")[1]
    assert got == [{"count()": 1}]


def _balanced_sum(term, n):
    parts = [term] * n
    while len(parts) > 1:
        parts = [f"({parts[i]} + {parts[i + 1]})" for i in range(0, len(parts), 2)]
    return parts[0]


def test_a_slow_statement_does_not_hold_up_the_health_check(daemon):
    job = str(uuid.uuid4())
    cols = columns_of("sub_spans")
    body = insert_body(cols, [[job, i, "t", "t", 1, 0, 1, 1, 1, 1, 0] for i in range(6_000)])
    names = ",".join(n for n, _ in cols)
    assert ch(daemon, f"INSERT INTO sub_spans({names}) FORMAT RowBinaryWithNamesAndTypes", body)[0] == 200
    slow = f"SELECT count() FROM sub_spans WHERE {_balanced_sum('elapsed', 256)} > 0"
    done = threading.Event()
    result = []

    def run():
        result.append(ch(daemon, body=slow.encode()))
        done.set()
    started = time.monotonic()
    threading.Thread(target=run, daemon=True).start()
    time.sleep(0.2)
    worst = 0.0
    checks = 0
    while not done.is_set() and checks < 20:
        t0 = time.monotonic()
        with urllib.request.urlopen(f"{daemon.web}/health", timeout=10) as r:
            assert r.status == 200
        if not done.is_set():
            worst = max(worst, time.monotonic() - t0)
            checks += 1
        time.sleep(0.05)
    assert done.wait(60)
    assert result[0][0] == 200 and result[0][2].strip() != b"0", result
    assert checks > 0, f"no health answer came while the statement ran ({time.monotonic() - started:.2f}s)"
    assert worst < 0.5, worst
