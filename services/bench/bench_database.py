#!/usr/bin/env python3
"""Timing of the database stand-in (not a test; not run in CI).

Starts a daemon in a throw-away home, inserts 50,000 job rows, then times the engine's job
lookup (`SELECT * FROM job_status FINAL WHERE id = …`) and the insert rate of span rows.

    /usr/bin/python3 services/bench/bench_database.py [--services DIR]

--services points at another copy of services/ (e.g. an older revision unpacked with
`git archive REV services | tar -x -C /tmp/old`) to compare both on one machine.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time
import urllib.parse
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import svc_helpers  # noqa: E402
from rowbinary import insert_body  # noqa: E402
from svc_helpers import Daemon, http  # noqa: E402
from test_clickhouse import columns_of, job_row  # noqa: E402

RB = "RowBinaryWithNamesAndTypes"


def post(d, query, body=b""):
    status, _, reply = http("POST", f"{d.web}/clickhouse?" + urllib.parse.urlencode({"query": query}), body)
    assert status == 200, reply[:300]
    return reply


def insert(d, table, rows):
    cols = columns_of(table)
    names = ",".join(n for n, _ in cols)
    post(d, f"INSERT INTO {table}({names}) FORMAT {RB}", insert_body(cols, rows))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--services", help="another services/ directory to run")
    ap.add_argument("--jobs", type=int, default=50_000)
    args = ap.parse_args()
    if args.services:
        svc_helpers.QK = os.path.join(os.path.abspath(args.services), "bin", "qk")
    with tempfile.TemporaryDirectory() as tmp:
        d = Daemon(tmp)
        d.up()
        try:
            ids = [str(uuid.uuid4()) for _ in range(args.jobs)]
            for i in range(0, len(ids), 5_000):
                insert(d, "job_status", [job_row(id=j) for j in ids[i:i + 5_000]])
            times = []
            for j in ids[::len(ids) // 50][:50]:
                t0 = time.perf_counter()
                post(d, f"SELECT * FROM job_status FINAL WHERE id = '{j}' FORMAT {RB}")
                times.append(time.perf_counter() - t0)
            print(f"job lookup among {args.jobs} rows: median {statistics.median(times) * 1e3:.2f} ms, "
                  f"max {max(times) * 1e3:.2f} ms")

            job = str(uuid.uuid4())
            span = [str(uuid.uuid4()), job, 0, "test", 0, "name", 0, 1, 0, "", 0, 0, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0,
                    {"k": "v"}]
            n, batch = 0, 10_000
            cols = columns_of("spans")
            body = insert_body(cols, [span] * batch)  # encoded once, outside the timing
            query = f"INSERT INTO spans({','.join(c for c, _ in cols)}) FORMAT {RB}"
            t0 = time.perf_counter()
            for _ in range(5):
                post(d, query, body)
                n += batch
            elapsed = time.perf_counter() - t0
            print(f"span insert: {n / elapsed:,.0f} rows/s ({n} rows in batches of {batch})")
        finally:
            d.cleanup()


if __name__ == "__main__":
    main()
