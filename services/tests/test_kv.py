"""Key-value service: stream framing, request ids, entries, try-put, malformed input, HTTP."""

import os
import socket
import struct
import threading
import time

import pytest

from svc_helpers import http
from vornsvc import kvproto
from vornsvc.kvproto import REQ_GET, REQ_PUT, REQ_TRYPUT, RESP_GET, RESP_PUT, KvItem, KvRequest


class Conn:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.next_id = 0

    def close(self):
        self.sock.close()

    def send_raw(self, data):
        self.sock.sendall(data)

    def recv_exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise EOFError(f"closed after {len(buf)} of {n} bytes")
            buf += chunk
        return buf

    def recv_frame(self):
        (n,) = struct.unpack("<I", self.recv_exact(4))
        return self.recv_exact(n)

    def exchange(self, body):
        self.send_raw(kvproto.frame(body))
        return kvproto.decode_response(self.recv_frame())

    def call(self, type_, kind, key, value=b"", md=b"", expected=b""):
        req = KvRequest(self.next_id, type_, kind, key, KvItem(key, value, md), expected)
        self.next_id += 1
        resp = self.exchange(kvproto.encode_request(req))
        assert resp.req_id == req.req_id
        return resp

    def get(self, kind, key):
        return self.call(REQ_GET, kind, key)

    def put(self, kind, key, value, md=b""):
        return self.call(REQ_PUT, kind, key, value, md)

    def tryput(self, kind, key, expected, value, md):
        return self.call(REQ_TRYPUT, kind, key, value, md, expected)


@pytest.fixture
def conn(daemon):
    c = Conn(daemon.kv_port)
    yield c
    c.close()


def test_entries_and_try_put(conn):
    job = os.urandom(16)
    session = b"session-" + os.urandom(4).hex().encode()
    # (label, operation, expected reply): reply "ok" = PutResponse without err,
    # "applied" = GetResponse without item, (value, metadata) = the entry returned.
    steps = [
        ("get of an absent entry", lambda: conn.get(1, job), None),
        ("put", lambda: conn.put(1, job, b"graph-1"), "ok"),
        ("get returns the value", lambda: conn.get(1, job), (b"graph-1", b"")),
        ("kinds are separate", lambda: conn.get(3, job), None),
        ("put replaces", lambda: conn.put(1, job, b"graph-2", b"m"), "ok"),
        ("get after replace", lambda: conn.get(1, job), (b"graph-2", b"m")),
        ("empty value is an entry", lambda: conn.put(3, job, b""), "ok"),
        ("get of an empty value", lambda: conn.get(3, job), (b"", b"")),
        ("claim with empty expected on absent key", lambda: conn.tryput(2, session, b"", b"", b"A"), "applied"),
        ("second claim gets the first one's entry", lambda: conn.tryput(2, session, b"", b"", b"B"), (b"", b"A")),
        ("re-announce with the read metadata", lambda: conn.tryput(2, session, b"A", b"", b"C"), "applied"),
        ("stale expected returns the current entry", lambda: conn.tryput(2, session, b"A", b"", b"D"), (b"", b"C")),
        ("get sees the re-announcement", lambda: conn.get(2, session), (b"", b"C")),
        ("non-empty expected on an absent key is refused", lambda: conn.tryput(2, b"none", b"X", b"", b"Y"),
         (b"", b"")),
        ("the refused try-put stored nothing", lambda: conn.get(2, b"none"), None),
    ]
    before = time.time_ns() // 1000
    for label, op, want in steps:
        resp = op()
        if want == "ok":
            assert (resp.type, resp.err) == (RESP_PUT, None), label
        elif want == "applied" or want is None:
            assert (resp.type, resp.item) == (RESP_GET, None), label
        else:
            assert resp.type == RESP_GET and resp.item is not None, label
            assert (resp.item.value, resp.item.metadata) == want, label
            if resp.item.timestamp:
                assert before <= resp.item.timestamp <= time.time_ns() // 1000, label


def test_request_ids_are_echoed(conn):
    for req_id in (0, 1, 2, 7, 2**64 - 1):
        req = KvRequest(req_id, REQ_GET, 1, b"k")
        assert conn.exchange(kvproto.encode_request(req)).req_id == req_id


def test_racing_claims_only_one_applies(daemon):
    key = b"race-" + os.urandom(4).hex().encode()
    results = []

    def claim(i):
        c = Conn(daemon.kv_port)
        try:
            results.append(c.tryput(2, key, b"", b"", b"node-%d" % i).item)
        finally:
            c.close()
    threads = [threading.Thread(target=claim, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    applied = [r for r in results if r is None]
    assert len(applied) == 1
    winners = {r.metadata for r in results if r is not None}
    assert len(winners) == 1


def _valid_put():
    return kvproto.encode_request(KvRequest(0, REQ_PUT, 1, b"key", KvItem(b"key", b"value", b"md")))


def _with_union_type(buf, new_type):
    """The request with its union type byte replaced."""
    root = struct.unpack_from("<I", buf, 0)[0]
    vt = root - struct.unpack_from("<i", buf, root)[0]
    slot = struct.unpack_from("<H", buf, vt + 6)[0]
    out = bytearray(buf)
    out[root + slot] = new_type
    return bytes(out)


MALFORMED = [
    ("zero-length frame", b""),
    ("shorter than a root offset", b"\x04\x00\x00"),
    ("root offset beyond the end", struct.pack("<I", 1000) + bytes(8)),
    ("garbage", os.urandom(64)),
    ("truncated request", _valid_put()[:-10]),
    ("unknown request type", _with_union_type(_valid_put(), 9)),
    ("union type without value", _with_union_type(
        kvproto.encode_request(KvRequest(0, REQ_GET, 1, b"k")), 0)),
]


@pytest.mark.parametrize("label,body", MALFORMED, ids=[m[0] for m in MALFORMED])
def test_malformed_request_is_answered_and_connection_survives(conn, label, body):
    conn.send_raw(kvproto.frame(body))
    resp = kvproto.decode_response(conn.recv_frame())
    assert resp.type == RESP_PUT
    assert resp.err.startswith("Server received an invalid request: ")
    assert conn.get(1, b"after").type == RESP_GET


def test_byte_flips_never_break_the_server(conn):
    good = _valid_put()
    for i in range(len(good)):
        body = bytearray(good)
        body[i] ^= 0xFF
        conn.send_raw(kvproto.frame(bytes(body)))
        kvproto.decode_response(conn.recv_frame())  # answered, whatever it says
    assert conn.put(1, b"key", b"fine").err is None
    assert conn.get(1, b"key").item.value == b"fine"


def test_oversized_frame_is_refused_before_reading(conn):
    conn.send_raw(struct.pack("<I", 0xFFFFFFFF))
    resp = kvproto.decode_response(conn.recv_frame())
    assert resp.type == RESP_PUT and "exceeds the limit" in resp.err
    with pytest.raises(EOFError):
        conn.recv_exact(1)


def test_connection_closed_inside_a_frame(daemon):
    c = Conn(daemon.kv_port)
    c.send_raw(struct.pack("<I", 100) + b"x" * 10)
    c.close()
    c = Conn(daemon.kv_port)
    try:
        assert c.get(1, b"still-up").type == RESP_GET
    finally:
        c.close()


def test_large_value_round_trip(conn):
    value = os.urandom(5 * 1024 * 1024)
    assert conn.put(1, b"big", value).err is None
    assert conn.get(1, b"big").item.value == value


def _post(daemon, op, req):
    return http("POST", f"{daemon.web}/{op}", kvproto.encode_request(req),
                {"Content-Type": "application/octet-stream"})


def test_http_transport(daemon):
    key = os.urandom(16)
    status, _, body = _post(daemon, "put", KvRequest(0, REQ_PUT, 1, key, KvItem(key, b"over-http")))
    assert status == 200 and kvproto.decode_response(body).err is None
    status, _, body = _post(daemon, "get", KvRequest(0, REQ_GET, 1, key))
    assert status == 200 and kvproto.decode_response(body).item.value == b"over-http"
    status, _, body = _post(daemon, "tryput", KvRequest(0, REQ_TRYPUT, 1, key, KvItem(key, b"x", b"m"), b"old"))
    assert status == 200 and kvproto.decode_response(body).item.value == b"over-http"
    # Stored metadata (empty) equals the expected (empty): applied.
    status, _, body = _post(daemon, "tryput", KvRequest(0, REQ_TRYPUT, 1, key, KvItem(key, b"new", b"m"), b""))
    assert status == 200 and kvproto.decode_response(body).item is None
    status, _, body = _post(daemon, "get", KvRequest(0, REQ_GET, 1, key))
    assert (kvproto.decode_response(body).item.value, kvproto.decode_response(body).item.metadata) == (b"new", b"m")
    # Stored over HTTP, visible on the stream.
    c = Conn(daemon.kv_port)
    try:
        assert c.get(1, key).item.value == b"new"
    finally:
        c.close()


@pytest.mark.parametrize("label,op,body", [
    ("operation does not match the request", "put", kvproto.encode_request(KvRequest(0, REQ_GET, 1, b"k"))),
    ("body is not a request", "get", b"not a flatbuffer"),
    ("empty body", "tryput", b""),
], ids=lambda v: v if isinstance(v, str) and " " in v else None)
def test_http_transport_refuses_bad_requests(daemon, label, op, body):
    status, _, text = http("POST", f"{daemon.web}/{op}", body)
    assert status == 400, label
    assert text.strip(), label
