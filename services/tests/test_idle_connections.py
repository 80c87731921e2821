"""Idle, half-sent and surplus connections: partial frames and headers time out, the
descriptor limit is raised, connections are capped, and a failing accept is logged rarely."""

import socket
import struct
import time

import pytest

from svc_helpers import Daemon, http
from test_kv import Conn
from vornsvc import kvproto
from vornsvc.kvproto import REQ_GET, KvItem, KvRequest


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    return s


def closed_by_server(s, within):
    s.settimeout(within)
    try:
        return s.recv(1) == b""
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True


def count_closed(socks, wait):
    """How many of socks the server has closed after wait seconds."""
    time.sleep(wait)
    n = 0
    for s in socks:
        s.setblocking(False)
        try:
            n += s.recv(1) == b""
        except BlockingIOError:
            pass
        except ConnectionResetError:
            n += 1
        s.setblocking(True)
    return n


def health_time(d):
    t0 = time.monotonic()
    assert http("GET", f"{d.web}/health")[0] == 200
    return time.monotonic() - t0


@pytest.fixture
def start(tmp_path):
    made = []

    def make(env=None, nofile=None):
        d = Daemon(tmp_path / f"home{len(made)}", env=env, nofile=nofile)
        made.append(d)
        d.up()
        return d
    yield make
    for d in made:
        d.cleanup()


def test_partial_frames_and_headers_time_out_while_others_are_served(start):
    d = start(env={"VORNSVC_PARTIAL_TIMEOUT": "1.5"}, nofile=(256, 4096))
    idle = [connect(d.kv_port) for _ in range(300)]  # more than the old soft limit
    partial_kv = [connect(d.kv_port) for _ in range(40)]
    for s in partial_kv[:20]:
        s.sendall(b"\x10\x00")  # half a length
    for s in partial_kv[20:]:
        s.sendall(struct.pack("<I", 100) + b"x" * 10)  # a tenth of the frame
    partial_web = [connect(d.web_port) for _ in range(40)]
    for s in partial_web:
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n")  # no blank line
    assert health_time(d) < 1.0
    c = Conn(d.kv_port)
    assert c.put(1, b"k", b"v").err is None and c.get(1, b"k").item.value == b"v"
    for s in partial_kv + partial_web:
        assert closed_by_server(s, 5), "a started request was not timed out"
    time.sleep(1.0)  # longer than a partial time-out: pooled connections without a started frame stay
    assert c.get(1, b"k").item.value == b"v"
    for s in idle[:5]:
        s.sendall(kv_get_frame())
        assert len(s.recv(4)) == 4
    for s in idle + partial_kv + partial_web:
        s.close()
    c.close()
    assert "4096 descriptors" in d.log()  # the soft limit was raised to the hard one


def kv_get_frame():
    return kvproto.frame(kvproto.encode_request(KvRequest(0, REQ_GET, 1, b"k", KvItem(b"k", b""))))


def test_connections_beyond_the_cap_are_closed_and_service_comes_back(start):
    d = start(env={"VORNSVC_MAX_CONNECTIONS": "20", "VORNSVC_PARTIAL_TIMEOUT": "3"})
    kv = [connect(d.kv_port) for _ in range(25)]
    assert count_closed(kv, 1.0) == 5
    web = [connect(d.web_port) for _ in range(25)]
    assert count_closed(web, 1.0) == 5  # before the partial time-out closes the idle ones
    for s in kv:
        s.close()
    c = Conn(d.kv_port)
    assert c.put(1, b"k", b"v").err is None
    c.close()
    time.sleep(3.5)  # the idle web connections are closed after the partial time-out
    assert health_time(d) < 1.0
    for s in web:
        s.close()
    assert "connection(s) refused" in d.log()


def test_accept_failures_are_logged_rarely(start):
    d = start(env={"VORNSVC_MAX_CONNECTIONS": "1000"}, nofile=(128, 128))
    socks = []
    try:
        for _ in range(250):  # more than the daemon's descriptors; the rest wait in the backlog
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", d.kv_port))
            socks.append(s)
        time.sleep(3)
    finally:
        for s in socks:
            s.close()
    time.sleep(1.5)  # accepting goes on once descriptors are free
    c = Conn(d.kv_port)
    assert c.put(1, b"k", b"v").err is None
    c.close()
    assert 1 <= d.log().count("out of system resource") <= 3
