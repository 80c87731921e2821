"""The tunnel relay of the web service: a master's hub listens on one websocket per session,
every client of that session holds its own, and the relay forwards link frames between them.

  GET /tunnel/listen/{session}
  GET /tunnel/connect/{session}/{kind}/{id}?hellodata={padded URL-safe Base64}&process_uuid={uuid}

Messages (binary message encoding: LEB128 varints, enums as their variant index):
  relay -> listener: 0 Hello(key, addr, data, process_uuid)  1 Disconnected(key, reason)
                     2 Data(key, frame)                      3 RelayError(text)
  listener -> relay: 0 Send(key, frame)                      1 Close(key)
  key: 0 vassal(u64)  1 worker(u64)  2 app(uuid); uuid: the length 16, then 16 bytes.

Every websocket pings with "PV01" and its liveness window in milliseconds (u32
little-endian); the relay answers with a pong and closes with 4002 on any other payload.
"""

import asyncio
import base64
import collections
import binascii
import logging
import re
import struct
import uuid

from aiohttp import WSMsgType, web

log = logging.getLogger("vorn.relay")

# The largest link frame: its 32-byte header, the content length and the LZ4 bound of the
# largest frame content (64 MiB).
_CONTENT = 64 << 20
MAX_LINK_FRAME = 32 + 4 + _CONTENT + _CONTENT // 255 + 16
MAX_MSG = MAX_LINK_FRAME + 64
BAD_PING = 4002
DEFAULT_WINDOW_MS = 45000  # the standard window, for a client that never pinged

KINDS = ("vassal", "worker", "app")
_UINT = re.compile(r"(0|[1-9][0-9]{0,19})")
_UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")


class DecodeError(Exception):
    pass


# -- codec -------------------------------------------------------------------------------

def put_varint(out, v):
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return


def put_bytes(out, b):
    put_varint(out, len(b))
    out += b


def put_key(out, key):
    kind, value = key
    put_varint(out, kind)
    if kind == 2:
        put_bytes(out, value.bytes)
    else:
        put_varint(out, value)


class Reader:
    def __init__(self, data):
        self.data, self.pos = memoryview(data), 0

    def byte(self):
        if self.pos >= len(self.data):
            raise DecodeError("unexpected end of message")
        self.pos += 1
        return self.data[self.pos - 1]

    def varint(self, max_bytes=10):
        v = shift = 0
        for _ in range(max_bytes):
            b = self.byte()
            v |= (b & 0x7F) << shift
            if not b & 0x80:
                if v >> 64:
                    raise DecodeError("varint too large")
                return v
            shift += 7
        raise DecodeError("varint too long")

    def bytes(self):
        n = self.varint()
        if n > len(self.data) - self.pos:
            raise DecodeError("length beyond the message")
        self.pos += n
        return bytes(self.data[self.pos - n:self.pos])

    def uuid(self):
        raw = self.bytes()
        if len(raw) != 16:
            raise DecodeError("uuid is not 16 bytes")
        return uuid.UUID(bytes=raw)

    def key(self):
        kind = self.varint(5)
        if kind == 2:
            return (2, self.uuid())
        if kind in (0, 1):
            return (kind, self.varint())
        raise DecodeError(f"unknown client kind {kind}")

    def end(self):
        if self.pos != len(self.data):
            raise DecodeError("trailing bytes")


def encode_hello(key, addr, data, process_uuid):
    out = bytearray([0])
    put_key(out, key)
    put_bytes(out, addr.encode())
    put_bytes(out, data)
    put_bytes(out, process_uuid.bytes)
    return bytes(out)


def encode_disconnected(key, reason):
    out = bytearray([1])
    put_key(out, key)
    put_bytes(out, reason.encode())
    return bytes(out)


def encode_data(key, frame):
    out = bytearray([2])
    put_key(out, key)
    put_bytes(out, frame)
    return bytes(out)


def encode_relay_error(text):
    out = bytearray([3])
    put_bytes(out, text.encode())
    return bytes(out)


def decode_hub_msg(data):
    """A listener's message: ("send", key, frame) or ("close", key)."""
    r = Reader(data)
    tag = r.varint(5)
    if tag == 0:
        msg = ("send", r.key(), r.bytes())
    elif tag == 1:
        msg = ("close", r.key())
    else:
        raise DecodeError(f"unknown message {tag}")
    r.end()
    return msg


def key_text(key):
    kind, value = key
    return f"{KINDS[kind]}:{value}"


def parse_key(kind, ident):
    """The key of a connect URL's kind and id; ValueError when malformed."""
    if kind in ("vassal", "worker"):
        if not _UINT.fullmatch(ident) or int(ident) >> 64:
            raise ValueError(f"bad {kind} number {ident!r}")
        return (KINDS.index(kind), int(ident))
    if kind == "app":
        if not _UUID.fullmatch(ident):
            raise ValueError(f"bad app id {ident!r}")
        return (2, uuid.UUID(ident))
    raise ValueError(f"bad client kind {kind!r}")


def parse_hellodata(text):
    if text is None:
        raise ValueError("missing hellodata")
    if len(text) % 4 or not re.fullmatch(r"[A-Za-z0-9_-]*={0,2}", text):
        raise ValueError("hellodata is not padded URL-safe Base64")
    try:
        data = base64.urlsafe_b64decode(text)
    except (binascii.Error, ValueError):
        raise ValueError("hellodata is not padded URL-safe Base64") from None
    if base64.urlsafe_b64encode(data).decode() != text:  # one text per byte string
        raise ValueError("hellodata is not canonical Base64")
    return data


# -- relay -------------------------------------------------------------------------------

# What `receive` returns once a websocket has ended (a close frame is CLOSE).
_ENDS = (WSMsgType.CLOSE, WSMsgType.CLOSING, WSMsgType.CLOSED, WSMsgType.ERROR)
_closing = set()
# The close code and reason a websocket's handler closes it with, set by whoever asked.
_close_with = {}


def _close_later(ws, reason, code=1000):
    """Closes without waiting here: the close waits for the peer's answer, up to 10 s on a
    dead connection."""
    _close_with[ws] = (code, reason)
    task = asyncio.get_running_loop().create_task(ws.close(code=code, message=reason))
    _closing.add(task)
    task.add_done_callback(_closing.discard)
    return task


async def _finish(ws):
    """Run by the handler when its receive loop ends. A close from another task only breaks
    that loop; the handler closes first (aiohttp would close with 1000), so the requested
    code is the one that goes out."""
    code, reason = _close_with.pop(ws, (1000, b""))
    if not ws.closed:
        try:
            await ws.close(code=code, message=reason)
        except (ConnectionError, RuntimeError):
            pass  # the connection is gone already


# What may wait for one websocket's writer before the relay gives up on that peer.
MAX_QUEUED = 512 << 20


class _Outbox:
    """One websocket's queue of outgoing messages and the task that writes them in order."""

    def __init__(self, ws):
        self.ws = ws
        self.queue = collections.deque()
        self.queued = 0
        self.ready = asyncio.Event()
        self.task = asyncio.get_running_loop().create_task(self._run())

    def put(self, data):
        self.queue.append(data)
        self.queued += len(data)
        self.ready.set()

    async def _run(self):
        try:
            while True:
                while not self.queue:
                    self.ready.clear()
                    await self.ready.wait()
                data = self.queue.popleft()
                self.queued -= len(data)
                if self.ws.closed:
                    return
                await self.ws.send_bytes(data)
        except (ConnectionError, RuntimeError) as e:
            log.info("relay: send failed: %s", e)


class _Client:
    def __init__(self, ws, key, process_uuid, addr):
        self.ws, self.key, self.uuid, self.addr = ws, key, process_uuid, addr
        self.data = b""
        self.window_ms = None


class _Session:
    def __init__(self):
        self.listener = None
        self.clients = {}  # key -> the key's current _Client


class Relay:
    """The relay's routes on the web application; `check_signed` refuses unsigned upgrades."""

    def __init__(self, check_signed):
        self.check_signed = check_signed
        self.sessions = {}
        self.sockets = set()
        self.closing = False  # the daemon stops: no more reports
        self.reports = set()  # tasks that report a client's end
        self.outboxes = {}  # websocket -> its _Outbox

    def add_routes(self, app):
        app.router.add_get("/tunnel/listen/{session}", self.listen)
        app.router.add_get("/tunnel/connect/{session}/{kind}/{id}", self.connect)
        app.on_shutdown.append(self.shutdown)

    async def shutdown(self, app):
        """Closes every websocket with 1001, waiting at most 2 s for the peers' answers."""
        self.closing = True
        for task in list(self.reports):
            task.cancel()
        closes = [_close_later(ws, b"server shutdown", 1001) for ws in list(self.sockets)]
        if closes:
            await asyncio.wait(closes, timeout=2)

    def _session(self, name):
        return self.sessions.setdefault(name, _Session())

    def _forget(self, name):
        s = self.sessions.get(name)
        if s is not None and s.listener is None and not s.clients:
            del self.sessions[name]

    async def _open(self, request):
        ws = web.WebSocketResponse(autoping=False, heartbeat=None, compress=False, max_msg_size=MAX_MSG)
        await ws.prepare(request)
        self.sockets.add(ws)
        return ws

    async def _ping(self, ws, msg, owner):
        """Answers a ping; False (the socket closed with 4002) when its payload is not ours."""
        data = msg.data
        if len(data) != 8 or data[:4] != b"PV01":
            log.warning("%s: bad ping payload %r", owner, bytes(data[:16]))
            await ws.close(code=BAD_PING, message=b"bad ping payload")
            return None
        await ws.pong(data)
        return struct.unpack("<I", data[4:])[0]

    async def _send(self, ws, data):
        """Queues a message for the websocket's writer task. A handler never waits for a
        peer to read: a hub blocked writing to the relay while the relay waits to write to
        it (or to a client doing the same) would stall every stream of the session."""
        if ws is None or ws.closed:
            return False
        out = self.outboxes.get(ws)
        if out is None:
            out = self.outboxes[ws] = _Outbox(ws)
            out.task.add_done_callback(lambda _t, ws=ws: self.outboxes.pop(ws, None))
        if out.queued + len(data) > MAX_QUEUED:
            log.warning("relay: a peer stopped reading (%d bytes queued); dropping its websocket", out.queued)
            out.task.cancel()
            _close_later(ws, b"not reading", 1008)
            return False
        out.put(data)
        return True

    def _drop_outbox(self, ws):
        out = self.outboxes.pop(ws, None)
        if out is not None:
            out.task.cancel()

    async def listen(self, request):
        self.check_signed(request)
        name = request.match_info["session"]
        ws = await self._open(request)
        session = self._session(name)
        old, session.listener = session.listener, ws
        if old is not None:
            log.info("session %s: a new listener replaces the old one", name)
            _close_later(old, b"replaced by a new listener")
        log.info("session %s: listener connected from %s", name, request.remote)
        for c in list(session.clients.values()):
            await self._send(ws, encode_hello(c.key, c.addr, c.data, c.uuid))
        try:
            while True:
                msg = await ws.receive()
                if msg.type == WSMsgType.PING:
                    if await self._ping(ws, msg, f"listener {name}") is None:
                        break
                elif msg.type == WSMsgType.BINARY:
                    await self._from_listener(session, ws, msg.data)
                elif msg.type in _ENDS:
                    break
                elif msg.type != WSMsgType.PONG:
                    log.warning("session %s: listener sent %s; ignoring", name, msg.type)
        finally:
            self.sockets.discard(ws)
            if session.listener is ws:
                session.listener = None
            log.info("session %s: listener gone", name)
            self._forget(name)
            self._drop_outbox(ws)
            await _finish(ws)
        return ws

    async def _from_listener(self, session, ws, data):
        try:
            msg = decode_hub_msg(data)
        except DecodeError as e:
            await self._send(ws, encode_relay_error(f"undecodable message: {e}"))
            return
        key = msg[1]
        client = session.clients.get(key)
        if client is None:
            await self._send(ws, encode_relay_error(f"no client {key_text(key)}"))
            return
        if msg[0] == "send":
            await self._send(client.ws, msg[2])
        else:
            del session.clients[key]  # ended on the hub's request: no Disconnected
            _close_later(client.ws, b"closed by the master")

    async def connect(self, request):
        self.check_signed(request)
        name = request.match_info["session"]
        try:
            key = parse_key(request.match_info["kind"], request.match_info["id"])
            data = parse_hellodata(request.query.get("hellodata"))
            text = request.query.get("process_uuid", "")
            if not _UUID.fullmatch(text):
                raise ValueError(f"bad process_uuid {text!r}")
            process_uuid = uuid.UUID(text)
        except ValueError as e:
            raise web.HTTPBadRequest(text=f"{e}\n")
        peer = request.transport.get_extra_info("peername") if request.transport else None
        addr = f"{peer[0]}:{peer[1]}" if peer else "unknown"
        ws = await self._open(request)
        session = self._session(name)
        client = _Client(ws, key, process_uuid, addr)
        client.data = data
        old = session.clients.get(key)
        session.clients[key] = client
        if old is not None and not old.ws.closed:
            _close_later(old.ws, b"replaced by a new connection")
        log.info("session %s: client %s (process %s) connected from %s", name, key_text(key), process_uuid, addr)
        await self._send(session.listener, encode_hello(key, addr, data, process_uuid))
        orderly = False
        try:
            while True:
                msg = await ws.receive()
                if msg.type == WSMsgType.PING:
                    window = await self._ping(ws, msg, f"client {key_text(key)}")
                    if window is None:
                        break
                    client.window_ms = window
                elif msg.type == WSMsgType.BINARY:
                    # Without a listener the frame is dropped: the links replay it.
                    await self._send(session.listener, encode_data(key, msg.data))
                elif msg.type == WSMsgType.CLOSE:
                    orderly = True  # the client's close frame (answered by aiohttp)
                    break
                elif msg.type in _ENDS:
                    break
                elif msg.type != WSMsgType.PONG:
                    log.warning("client %s sent %s; ignoring", key_text(key), msg.type)
        finally:
            self.sockets.discard(ws)
            # Reported from a task of its own: the handler's task may be cancelled with its
            # connection, and the wait for a reconnect must not hold the handler.
            task = asyncio.get_running_loop().create_task(self._client_gone(name, session, client, orderly))
            self.reports.add(task)
            task.add_done_callback(self.reports.discard)
            self._drop_outbox(ws)
            await _finish(ws)
        return ws

    async def _client_gone(self, name, session, client, orderly):
        if self.closing:
            return
        if session.clients.get(client.key) is not client:
            self._forget(name)
            return  # replaced or closed by the master: not this key's current websocket
        if not orderly:
            # The link reconnects within its window; a Disconnected now would make the hub
            # start a fresh link that meets the client's replay as a serial gap.
            window = client.window_ms if client.window_ms is not None else DEFAULT_WINDOW_MS
            await asyncio.sleep(window / 1000)
            if session.clients.get(client.key) is not client:
                self._forget(name)
                return
        del session.clients[client.key]
        reason = "closed" if orderly else "connection lost"
        log.info("session %s: client %s disconnected: %s", name, key_text(client.key), reason)
        await self._send(session.listener, encode_disconnected(client.key, reason))
        self._forget(name)
