"""The key-value service: length-prefixed FlatBuffers exchanges over TCP or TLS.

Each frame is a u32 length (least significant byte first) and that many bytes; one
request is answered by one response carrying the same `req_id`, in order. The same
request handling serves the HTTP transport of the web service (`KvService.respond`).
"""

import asyncio
import concurrent.futures
import logging
import sqlite3
import struct
import time

from . import kvproto
from .kvproto import REQ_GET, REQ_PUT, BadMessage
from .kvstore import KvStore
from .limits import BudgetExceeded, Limits, read_exactly

log = logging.getLogger("vorn.kv")

INVALID_REQUEST = "Server received an invalid request"
SERVER_BUSY = "Server is out of memory for requests"


class KvService:
    def __init__(self, store: KvStore, max_frame=kvproto.DEFAULT_MAX_FRAME, limits: Limits = None):
        self.store = store
        self.max_frame = max_frame
        self.limits = limits or Limits()
        self.connections = 0
        # Storage runs on one thread of its own: a commit that waits for the disk (a WAL
        # checkpoint) holds up neither the event loop nor the database; one thread keeps a
        # try-put's read-compare-write whole.
        self.pool = concurrent.futures.ThreadPoolExecutor(max_workers=1, thread_name_prefix="key-value")

    def close(self):
        self.pool.shutdown(wait=True)

    async def run(self, fn, *args):
        return await asyncio.get_running_loop().run_in_executor(self.pool, fn, *args)

    def decode(self, body):
        """Decodes a request; raises BadMessage with the reply's error text."""
        try:
            return kvproto.decode_request(body)
        except BadMessage as e:
            raise BadMessage(f"{INVALID_REQUEST}: {e}") from None

    def execute(self, req) -> bytes:
        if req.type == REQ_GET:
            item = self.store.get(req.kind, req.key)
            log.debug("get kind=%d key=%s -> %s", req.kind, req.key.hex(), "found" if item else "absent")
            return kvproto.encode_get_response(req.req_id, item)
        if req.type == REQ_PUT:
            try:
                self.store.put(req.kind, req.item)
            except sqlite3.Error as e:
                log.error("put kind=%d key=%s failed: %s", req.kind, req.key.hex(), e)
                return kvproto.encode_put_response(req.req_id, f"storage error: {e}")
            log.debug("put kind=%d key=%s value=%d bytes", req.kind, req.key.hex(), len(req.item.value))
            return kvproto.encode_put_response(req.req_id)
        current = self.store.try_put(req.kind, req.expected_md, req.item)
        log.debug("tryput kind=%d key=%s -> %s", req.kind, req.key.hex(), "applied" if current is None else "refused")
        return kvproto.encode_get_response(req.req_id, current)

    def respond(self, body) -> bytes:
        """One stream exchange: a malformed request gets a PutResponse naming the fault."""
        try:
            req = self.decode(body)
        except BadMessage as e:
            log.warning("%s", e)
            return kvproto.encode_put_response(0, str(e))
        return self.execute(req)

    async def handle_stream(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter):
        peer = writer.get_extra_info("peername")
        if self.connections >= self.limits.max_connections:
            _refused.note(peer, self.limits.max_connections)
            writer.close()
            return
        self.connections += 1
        try:
            while True:
                try:
                    head = await reader.readexactly(1)  # a pooled connection may idle for long
                except asyncio.IncompleteReadError:
                    return
                try:
                    head += await read_exactly(reader, 3, self.limits.partial_timeout)
                except asyncio.IncompleteReadError:
                    log.warning("%s: connection closed inside a frame length", peer)
                    return
                (n,) = struct.unpack("<I", head)
                refusal = None
                if n > self.max_frame:
                    refusal = f"{INVALID_REQUEST}: frame of {n} bytes exceeds the limit of {self.max_frame} bytes"
                else:
                    try:
                        await self.limits.budget.acquire(n)
                    except BudgetExceeded as e:
                        refusal = f"{SERVER_BUSY}: frame of {n} bytes refused: {e}"
                if refusal:
                    log.warning("%s: %s; closing the connection", peer, refusal)
                    writer.write(kvproto.frame(kvproto.encode_put_response(0, refusal)))
                    await writer.drain()
                    return
                try:
                    try:
                        body = await read_exactly(reader, n, self.limits.partial_timeout)
                    except asyncio.IncompleteReadError as e:
                        log.warning("%s: connection closed after %d of %d frame bytes", peer, len(e.partial), n)
                        return
                    reply = await self.run(self.respond, body)
                    del body
                finally:
                    self.limits.budget.release(n)
                writer.write(kvproto.frame(reply))
                await writer.drain()
        except asyncio.TimeoutError:
            log.warning("%s: no byte of a started frame for %gs; closing the connection", peer,
                        self.limits.partial_timeout)
        except (ConnectionError, OSError) as e:
            log.info("%s: connection ended: %s", peer, e)
        finally:
            self.connections -= 1
            writer.close()
            try:
                await writer.wait_closed()
            except (ConnectionError, OSError):
                pass


class RefusalLog:
    """Logs refused connections at most once a minute."""

    def __init__(self, what):
        self.what = what
        self.next_time = 0.0
        self.count = 0

    def note(self, peer, limit):
        self.count += 1
        now = time.monotonic()
        if now >= self.next_time:
            log.warning("%s: %d connection(s) refused, the latest from %s: %d are open already", self.what,
                        self.count, peer, limit)
            self.count = 0
            self.next_time = now + 60


_refused = RefusalLog("key-value service")
