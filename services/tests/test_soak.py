"""Bounded soak on the loopback: 50 clients (key-value puts and gets, database inserts and
lookups, notifications) for a fixed time while the health check stays quick.

VORNSVC_SOAK_SECONDS sets the duration (default 30)."""

import json
import os
import random
import statistics
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request

SECONDS = float(os.environ.get("VORNSVC_SOAK_SECONDS", "30"))
CLIENT_PROCESSES, THREADS_EACH = 5, 10
THINK_TIME = 0.1  # between two rounds of a client: busy, but short of saturating the daemon


def test_health_stays_quick_under_load(make_daemon):
    d = make_daemon()
    d.up()
    clients = [subprocess.Popen([sys.executable, __file__, str(d.web_port), str(d.kv_port), str(SECONDS), str(i)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
               for i in range(CLIENT_PROCESSES)]
    latencies = []
    deadline = time.monotonic() + SECONDS
    time.sleep(1.0)  # let the clients connect
    while time.monotonic() < deadline - 0.5:
        t0 = time.monotonic()
        with urllib.request.urlopen(f"{d.web}/health", timeout=10) as r:
            assert r.status == 200
        latencies.append(time.monotonic() - t0)
        time.sleep(0.05)
    results = []
    for p in clients:
        out, err = p.communicate(timeout=SECONDS + 60)
        assert p.returncode == 0, err[-2000:]
        results.append(json.loads(out))
    ops = sum(r["ops"] for r in results)
    errors = [e for r in results for e in r["errors"]]
    latencies.sort()
    p99 = latencies[int(len(latencies) * 0.99)]
    summary = (f"{ops} operations, {len(latencies)} health checks: median {statistics.median(latencies) * 1e3:.1f} "
               f"ms, p99 {p99 * 1e3:.1f} ms, max {latencies[-1] * 1e3:.1f} ms")
    print(summary)
    assert errors == [], errors[:5]
    assert ops > 10 * SECONDS, summary
    assert p99 < 0.1, summary


# -- the client processes ------------------------------------------------------------------
def _client(web_port, kv_port, seconds, index):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from rowbinary import insert_body
    from svc_helpers import http
    from test_clickhouse import columns_of
    from test_kv import Conn

    web = f"http://127.0.0.1:{web_port}"
    cols = columns_of("configs")
    insert_q = urllib.parse.urlencode({"query": f"INSERT INTO configs({','.join(n for n, _ in cols)}) "
                                                f"FORMAT RowBinaryWithNamesAndTypes"})
    deadline = time.monotonic() + seconds
    counts, errors = [], []

    def worker(n):
        rnd = random.Random(index * 100 + n)
        done = 0
        try:
            c = Conn(kv_port)
            while time.monotonic() < deadline:
                key = f"soak-{index}-{n}-{rnd.randrange(100)}".encode()
                value = rnd.randbytes(rnd.randrange(10, 2000))
                if c.put(3, key, value).err is not None or c.get(3, key).item.value != value:
                    errors.append(f"key-value mismatch on {key!r}")
                if done % 10 == 0:
                    name = f"soak-{index}-{n}-{done}"
                    body = insert_body(cols, [["soak", name, {"n": str(done)}, "", 0]])
                    status, _, reply = http("POST", f"{web}/clickhouse?{insert_q}", body)
                    sel = urllib.parse.urlencode({"query": f"SELECT count() FROM configs WHERE type = 'soak' "
                                                           f"AND name = '{name}'"})
                    status2, _, reply2 = http("GET", f"{web}/clickhouse?{sel}")
                    if (status, status2, reply2) != (200, 200, b"1\n"):
                        errors.append(f"database: {status} {reply[:200]!r} {status2} {reply2[:200]!r}")
                done += 2
                time.sleep(THINK_TIME)
            c.close()
        except Exception as e:  # reported to the test, which fails
            errors.append(f"{type(e).__name__}: {e}")
        counts.append(done)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(THREADS_EACH)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps({"ops": sum(counts), "errors": errors}))


if __name__ == "__main__":
    _client(int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]))
