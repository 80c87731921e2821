"""Request data in flight shares one memory budget: a request larger than it is refused,
concurrent ones wait for each other, and a compressed block may not declare more."""

import os
import struct
import threading
import urllib.parse

import pytest

from svc_helpers import Daemon, http
from test_kv import Conn
from vornsvc import kvproto
from vornsvc.kvproto import REQ_PUT, RESP_PUT, KvItem, KvRequest

MIB = 1 << 20


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    d = Daemon(tmp_path_factory.mktemp("home"), env={"VORNSVC_MEMORY_BUDGET": str(8 * MIB)})
    d.up()
    yield d
    d.cleanup()


def put_frame(key, value):
    return kvproto.frame(kvproto.encode_request(KvRequest(0, REQ_PUT, 1, key, KvItem(key, value))))


def test_a_frame_larger_than_the_budget_is_refused_unread(small):
    c = Conn(small.kv_port)
    c.send_raw(struct.pack("<I", 9 * MIB))
    resp = kvproto.decode_response(c.recv_frame())
    assert resp.type == RESP_PUT and "memory budget" in resp.err
    with pytest.raises(EOFError):
        c.recv_exact(1)
    c.close()


def test_concurrent_frames_wait_for_memory(small):
    va, vb = os.urandom(5 * MIB), os.urandom(5 * MIB)
    first, second = put_frame(b"a", va), put_frame(b"b", vb)
    a, b = Conn(small.kv_port), Conn(small.kv_port)
    a.send_raw(first[:MIB])  # holds 5 MiB of the budget while the rest is on its way
    replies = {}

    def send_second():
        b.send_raw(second)
        replies["b"] = kvproto.decode_response(b.recv_frame())
    t = threading.Thread(target=send_second, daemon=True)
    t.start()
    t.join(1.0)
    assert "b" not in replies  # waits: both do not fit at once
    a.send_raw(first[MIB:])
    assert kvproto.decode_response(a.recv_frame()).err is None
    t.join(30)
    assert replies["b"].err is None
    assert a.get(1, b"a").item.value == va and a.get(1, b"b").item.value == vb
    a.close()
    b.close()


def test_http_bodies_and_compressed_blocks_count_against_the_budget(small):
    status, _, body = http("POST", f"{small.web}/put", b"x" * (9 * MIB))
    assert status == 503 and b"memory budget" in body
    q = urllib.parse.urlencode({"query": "INSERT INTO configs FORMAT RowBinary"})
    status, headers, body = http("POST", f"{small.web}/clickhouse?{q}", b"x" * (9 * MIB))
    assert headers["X-ClickHouse-Exception-Code"] == "241", body
    # One block that says it unpacks to 9 MiB: refused before its checksum is even looked at.
    block = bytes(16) + struct.pack("<BII", 0x82, 9 + 4, 9 * MIB) + b"\x00" * 4
    q = urllib.parse.urlencode({"query": "INSERT INTO configs FORMAT RowBinary", "decompress": "1"})
    status, headers, body = http("POST", f"{small.web}/clickhouse?{q}", block)
    assert headers["X-ClickHouse-Exception-Code"] == "241", body
    # Everything was given back.
    c = Conn(small.kv_port)
    assert c.put(1, b"after", b"y" * (7 * MIB)).err is None
    c.close()
