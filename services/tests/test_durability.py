"""kill -9 in the middle of writes: after a restart every acknowledged write is there."""

import os
import signal
import threading
import time
import urllib.parse
import uuid

from rowbinary import insert_body
from svc_helpers import alive, http
from test_clickhouse import columns_of
from test_kv import Conn


def test_acknowledged_writes_survive_kill_9(make_daemon):
    d = make_daemon()
    d.up()
    stop = threading.Event()
    acked_kv, acked_rows = {}, {}
    lock = threading.Lock()

    def kv_writer(n):
        try:
            c = Conn(d.kv_port)
            i = 0
            while not stop.is_set():
                key, value = f"w{n}-{i}".encode(), os.urandom(64)
                if c.put(7, key, value).err is None:
                    with lock:
                        acked_kv[key] = value
                i += 1
        except (OSError, EOFError):
            pass  # the daemon is gone

    cols = columns_of("configs")
    names = ",".join(n for n, _ in cols)
    q = urllib.parse.urlencode({"query": f"INSERT INTO configs({names}) FORMAT RowBinaryWithNamesAndTypes"})

    def db_writer():
        try:
            while not stop.is_set():
                batch = str(uuid.uuid4())
                body = insert_body(cols, [["durable", batch, {"i": str(i)}, "", 0] for i in range(200)])
                if http("POST", f"{d.web}/clickhouse?{q}", body)[0] == 200:
                    with lock:
                        acked_rows[batch] = 200
        except OSError:
            pass

    threads = [threading.Thread(target=kv_writer, args=(n,)) for n in range(4)]
    threads += [threading.Thread(target=db_writer) for _ in range(2)]
    for t in threads:
        t.start()
    time.sleep(1.5)
    pid = d.pid()
    os.kill(pid, signal.SIGKILL)
    while alive(pid):
        time.sleep(0.02)
    stop.set()
    for t in threads:
        t.join(30)
    assert len(acked_kv) > 50 and len(acked_rows) > 2, (len(acked_kv), len(acked_rows))

    d.up()
    c = Conn(d.kv_port)
    stored = {k: c.get(7, k).item for k in acked_kv}
    lost = [k for k, v in acked_kv.items() if stored[k] is None or stored[k].value != v]
    c.close()
    assert lost == []
    sq = urllib.parse.urlencode({"query": "SELECT count() FROM configs WHERE type = 'durable' "
                                          "AND name = {b:String}"})
    for batch, n in acked_rows.items():
        status, _, body = http("GET", f"{d.web}/clickhouse?{sq}&param_b={batch}")
        assert (status, body) == (200, f"{n}\n".encode())
