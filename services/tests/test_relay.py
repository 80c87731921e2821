"""The tunnel relay: upgrades, pings, announcing, forwarding and reporting, through a daemon
started with `qk`, with aiohttp's websocket client."""

import asyncio
import base64
import os
import struct
import uuid

import aiohttp
import pytest

import certs
from test_web import client_context, pki  # noqa: F401 (pki is a fixture)
from vornsvc import relay

SESSION = "6f1c1f62-4c36-4a51-9d31-2a1d6f0e8a11"
APP = uuid.UUID("0123c0de-0000-4000-8000-00000000abcd")


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 30))


def ping(window_ms):
    return b"PV01" + struct.pack("<I", window_ms)


def connect_path(kind, ident, data=b"hi", process_uuid=None, session=SESSION):
    hello = base64.urlsafe_b64encode(data).decode()
    return f"/tunnel/connect/{session}/{kind}/{ident}?hellodata={hello}&process_uuid={process_uuid or uuid.uuid4()}"


class Peer:
    """One aiohttp session for a test: websockets to the daemon's web port."""

    def __init__(self, daemon, ssl=None, signer=None):
        self.base, self.ssl, self.signer = daemon.web, ssl, signer

    async def __aenter__(self):
        self.http = aiohttp.ClientSession()
        return self

    async def __aexit__(self, *exc):
        await self.http.close()

    async def ws(self, path):
        headers = self.signer.headers("GET", path.split("?")[0]) if self.signer else {}
        return await self.http.ws_connect(self.base + path, autoping=False, autoclose=True, headers=headers,
                                          ssl=self.ssl, max_msg_size=0)

    async def status(self, path):
        try:
            ws = await self.ws(path)
        except aiohttp.WSServerHandshakeError as e:
            return e.status
        await ws.close()
        return 101

    async def listener(self, session=SESSION):
        return await self.ws(f"/tunnel/listen/{session}")


async def next_msg(ws, timeout=5):
    """The next relay message of a listener, decoded: (tag, fields...)."""
    msg = await ws.receive(timeout=timeout)
    assert msg.type == aiohttp.WSMsgType.BINARY, msg
    r = relay.Reader(msg.data)
    tag = r.varint()
    if tag == 0:
        out = ("hello", r.key(), r.bytes().decode(), r.bytes(), r.uuid())
    elif tag == 1:
        out = ("disconnected", r.key(), r.bytes().decode())
    elif tag == 2:
        out = ("data", r.key(), r.bytes())
    else:
        out = ("error", r.bytes().decode())
    r.end()
    return out


def send_msg(key, frame):
    out = bytearray([0])
    relay.put_key(out, key)
    relay.put_bytes(out, frame)
    return bytes(out)


def close_msg(key):
    out = bytearray([1])
    relay.put_key(out, key)
    return bytes(out)


async def silent(ws, seconds):
    with pytest.raises(asyncio.TimeoutError):
        msg = await ws.receive(timeout=seconds)
        pytest.fail(f"unexpected {msg}")


def test_message_bytes():
    worker7 = (1, 7)
    assert close_msg(worker7) == b"\x01\x01\x07"
    assert send_msg(worker7, b"\xAA" * 200) == b"\x00\x01\x07\xC8\x01" + b"\xAA" * 200
    assert relay.decode_hub_msg(b"\x01\x02\x10" + APP.bytes) == ("close", (2, APP))
    assert relay.decode_hub_msg(send_msg((0, 300), b"f")) == ("send", (0, 300), b"f")
    assert relay.encode_data((0, 3), b"xy") == b"\x02\x00\x03\x02xy"
    assert relay.encode_disconnected((1, 1), "gone") == b"\x01\x01\x01\x04gone"
    assert relay.encode_relay_error("no") == b"\x03\x02no"
    u = uuid.UUID(int=1)
    assert relay.encode_hello((2, APP), "1.2.3.4:5", b"\x00", u) == (
        b"\x00\x02\x10" + APP.bytes + b"\x091.2.3.4:5\x01\x00\x10" + u.bytes)
    for bad in (b"", b"\x02", b"\x00\x03\x00\x00", b"\x00\x00\x01\x05ab", b"\x01\x02\x0f" + bytes(15),
                b"\x01\x00\x01\x00", b"\x01\x00" + b"\xff" * 11):
        with pytest.raises(relay.DecodeError):
            relay.decode_hub_msg(bad)


def test_bad_connect_requests_are_refused(daemon):
    good = base64.urlsafe_b64encode(b"\xfb\xff").decode()  # "-_8=": both URL-safe symbols
    cases = [
        (connect_path("worker", "7"), 101),
        (connect_path("app", str(APP)), 101),
        (connect_path("robot", "7"), 400),
        (connect_path("worker", "x7"), 400),
        (connect_path("worker", "-1"), 400),
        (connect_path("worker", str(1 << 64)), 400),
        (connect_path("app", "not-a-uuid"), 400),
        (f"/tunnel/connect/{SESSION}/worker/1?hellodata={good}&process_uuid={uuid.uuid4()}", 101),
        (f"/tunnel/connect/{SESSION}/worker/1?hellodata=-_8&process_uuid={uuid.uuid4()}", 400),  # no padding
        (f"/tunnel/connect/{SESSION}/worker/1?hellodata=%2B%2F8%3D&process_uuid={uuid.uuid4()}", 400),  # +/
        (f"/tunnel/connect/{SESSION}/worker/1?process_uuid={uuid.uuid4()}", 400),
        (f"/tunnel/connect/{SESSION}/worker/1?hellodata={good}&process_uuid=nope", 400),
        (f"/tunnel/connect/{SESSION}/worker/1?hellodata={good}", 400),
    ]

    async def body():
        async with Peer(daemon) as p:
            return [await p.status(path) for path, _ in cases]
    assert run(body()) == [want for _, want in cases]


def test_hello_data_send_and_relay_errors(daemon):
    async def body():
        async with Peer(daemon) as p:
            lst = await p.listener()
            pu = uuid.uuid4()
            c = await p.ws(connect_path("worker", "7", b"\x00hello\xff", pu))
            tag, key, addr, data, got_uuid = await next_msg(lst)
            assert (tag, key, data, got_uuid) == ("hello", (1, 7), b"\x00hello\xff", pu)
            host, port = addr.rsplit(":", 1)
            assert host == "127.0.0.1" and int(port) > 0
            await c.send_bytes(b"frame-1")
            await c.send_bytes(b"frame-2")
            assert await next_msg(lst) == ("data", (1, 7), b"frame-1")
            assert await next_msg(lst) == ("data", (1, 7), b"frame-2")
            await lst.send_bytes(send_msg((1, 7), b"to-client"))
            msg = await c.receive(timeout=5)
            assert (msg.type, msg.data) == (aiohttp.WSMsgType.BINARY, b"to-client")
            await lst.send_bytes(send_msg((1, 8), b"lost"))
            tag, text = await next_msg(lst)
            assert tag == "error" and "worker:8" in text
            await lst.send_bytes(b"\x07junk")
            assert (await next_msg(lst))[0] == "error"
            # Close ends the client's websocket and reports nothing.
            await lst.send_bytes(close_msg((1, 7)))
            msg = await c.receive(timeout=5)
            assert msg.type in (aiohttp.WSMsgType.CLOSE, aiohttp.WSMsgType.CLOSED)
            await lst.send_bytes(send_msg((1, 7), b"after close"))
            assert (await next_msg(lst))[0] == "error"
            await silent(lst, 0.3)
    run(body())


def test_pings_are_answered_and_bad_payloads_closed_with_4002(daemon):
    async def body():
        async with Peer(daemon) as p:
            for path in (f"/tunnel/listen/{uuid.uuid4()}", connect_path("vassal", "3")):
                ws = await p.ws(path)
                await ws.ping(ping(45000))
                msg = await ws.receive(timeout=5)
                assert (msg.type, msg.data) == (aiohttp.WSMsgType.PONG, ping(45000))
                await ws.ping(b"PV02\x00\x00\x00\x00")
                msg = await ws.receive(timeout=5)
                assert msg.type == aiohttp.WSMsgType.CLOSE and msg.data == 4002, (path, msg)
            ws = await p.ws(connect_path("vassal", "4"))
            await ws.ping(b"PV01")  # short
            assert (await ws.receive(timeout=5)).data == 4002
    run(body())


def test_frames_without_listener_are_dropped_and_a_new_listener_hears_every_client(daemon):
    session = str(uuid.uuid4())

    async def body():
        async with Peer(daemon) as p:
            u1, u2 = uuid.uuid4(), uuid.uuid4()
            c1 = await p.ws(connect_path("worker", "1", b"a", u1, session))
            c2 = await p.ws(connect_path("app", str(APP), b"b", u2, session))
            await c1.send_bytes(b"nobody hears this")
            await c1.ping(ping(45000))
            assert (await c1.receive(timeout=5)).type == aiohttp.WSMsgType.PONG  # the frame went first
            first = await p.listener(session)
            hellos = {(await next_msg(first))[1:] for _ in range(2)}
            assert {(h[0], h[2], h[3]) for h in hellos} == {((1, 1), b"a", u1), ((2, APP), b"b", u2)}
            await silent(first, 0.2)
            second = await p.listener(session)
            assert len({(await next_msg(second))[1] for _ in range(2)}) == 2
            msg = await first.receive(timeout=5)
            assert msg.type in (aiohttp.WSMsgType.CLOSE, aiohttp.WSMsgType.CLOSED)
            await c2.send_bytes(b"to the new one")
            assert await next_msg(second) == ("data", (2, APP), b"to the new one")
    run(body())


def test_disconnected_only_for_the_current_websocket_and_after_the_window(daemon):
    session = str(uuid.uuid4())

    async def body():
        async with Peer(daemon) as p:
            lst = await p.listener(session)
            # An orderly close is reported at once.
            c = await p.ws(connect_path("vassal", "1", session=session))
            await next_msg(lst)
            await c.close()
            tag, key, _ = await next_msg(lst)
            assert (tag, key) == ("disconnected", (0, 1))

            # An abrupt end waits for the announced window; a same-UUID reconnect within it
            # is only a new Hello.
            u = uuid.uuid4()
            c = await p.ws(connect_path("vassal", "2", b"x", u, session))
            await next_msg(lst)
            await c.ping(ping(600))
            await c.receive(timeout=5)
            c._writer.transport.abort()
            await asyncio.sleep(0.1)
            c = await p.ws(connect_path("vassal", "2", b"x", u, session))
            assert (await next_msg(lst))[:2] == ("hello", (0, 2))
            await silent(lst, 0.9)

            # Without a reconnect the Disconnected comes once the window has passed.
            await c.ping(ping(300))
            await c.receive(timeout=5)
            loop = asyncio.get_running_loop()
            t0 = loop.time()
            c._writer.transport.abort()
            tag, key, _ = await next_msg(lst)
            assert (tag, key) == ("disconnected", (0, 2)) and loop.time() - t0 >= 0.25

            # A websocket replaced by a newer one of the same key ends without a report.
            a = await p.ws(connect_path("vassal", "3", session=session))
            await next_msg(lst)
            b = await p.ws(connect_path("vassal", "3", session=session))
            assert (await next_msg(lst))[:2] == ("hello", (0, 3))
            msg = await a.receive(timeout=5)
            assert msg.type in (aiohttp.WSMsgType.CLOSE, aiohttp.WSMsgType.CLOSED)
            await silent(lst, 0.3)
            await b.send_bytes(b"still here")
            assert await next_msg(lst) == ("data", (0, 3), b"still here")
    run(body())


def test_large_frames_pass_whole(daemon):
    # One frame of 6 MiB each way: beyond aiohttp's default limit of 4 MiB.
    session = str(uuid.uuid4())

    async def big():
        async with Peer(daemon) as p:
            lst = await p.listener(session)
            c = await p.ws(connect_path("worker", "9", session=session))
            await next_msg(lst)
            frame = os.urandom(6 << 20)
            await c.send_bytes(frame)
            assert await next_msg(lst, 20) == ("data", (1, 9), frame)
            await lst.send_bytes(send_msg((1, 9), frame))
            msg = await c.receive(timeout=20)
            assert msg.data == frame
    run(big())


def test_tls_upgrades_must_be_signed(make_daemon, pki):  # noqa: F811
    d = make_daemon(secure=True)
    pki["web"].write(os.path.join(d.home, "web", "tls"), pki["ca"])
    pki["kv"].write(os.path.join(d.home, "kv", "tls"), pki["ca"])
    d.up()
    client = certs.issue(pki["ca"], "talvek-collector")
    ctx = client_context(pki)

    async def body():
        async with Peer(d, ssl=ctx) as unsigned:
            assert await unsigned.status(f"/tunnel/listen/{SESSION}") == 401
            assert await unsigned.status(connect_path("worker", "1")) == 401
        async with Peer(d, ssl=ctx, signer=client) as p:
            lst = await p.listener()
            c = await p.ws(connect_path("worker", "1", b"tls"))
            assert (await next_msg(lst))[3] == b"tls"
            await c.send_bytes(b"over tls")
            assert await next_msg(lst) == ("data", (1, 1), b"over tls")
    run(body())


def test_stopping_the_daemon_closes_every_websocket_with_1001(make_daemon):
    d = make_daemon()
    d.up()

    async def body():
        async with Peer(d) as p:
            lst = await p.listener()
            c = await p.ws(connect_path("worker", "5"))
            await next_msg(lst)
            loop = asyncio.get_running_loop()
            t0 = loop.time()
            down = loop.run_in_executor(None, d.down)
            for ws in (lst, c):
                msg = await ws.receive(timeout=10)
                assert (msg.type, msg.data) == (aiohttp.WSMsgType.CLOSE, 1001)
            assert (await down).returncode == 0
            assert loop.time() - t0 < 8
    run(body())
