"""The key-value service: length-prefixed FlatBuffers exchanges over TCP or TLS.

Each frame is a u32 length (least significant byte first) and that many bytes; one
request is answered by one response carrying the same `req_id`, in order. The same
request handling serves the HTTP transport of the web service (`KvService.respond`).
"""

import asyncio
import logging
import sqlite3
import struct

from . import kvproto
from .kvproto import REQ_GET, REQ_PUT, BadMessage
from .kvstore import KvStore

log = logging.getLogger("vorn.kv")

INVALID_REQUEST = "Server received an invalid request"


class KvService:
    def __init__(self, store: KvStore, max_frame=kvproto.DEFAULT_MAX_FRAME):
        self.store = store
        self.max_frame = max_frame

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
        try:
            while True:
                try:
                    head = await reader.readexactly(4)
                except asyncio.IncompleteReadError as e:
                    if e.partial:
                        log.warning("%s: connection closed inside a frame length", peer)
                    return
                (n,) = struct.unpack("<I", head)
                if n > self.max_frame:
                    msg = f"{INVALID_REQUEST}: frame of {n} bytes exceeds the limit of {self.max_frame} bytes"
                    log.warning("%s: %s; closing the connection", peer, msg)
                    writer.write(kvproto.frame(kvproto.encode_put_response(0, msg)))
                    await writer.drain()
                    return
                try:
                    body = await reader.readexactly(n)
                except asyncio.IncompleteReadError as e:
                    log.warning("%s: connection closed after %d of %d frame bytes", peer, len(e.partial), n)
                    return
                writer.write(kvproto.frame(self.respond(body)))
                await writer.drain()
        except (ConnectionError, OSError) as e:
            log.info("%s: connection ended: %s", peer, e)
        finally:
            writer.close()
            try:
                await writer.wait_closed()
            except (ConnectionError, OSError):
                pass
