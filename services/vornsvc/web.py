"""The web service: health, the environment description, notifications, the key-value
operations over HTTP, the database under "/clickhouse" and the tunnel relay (relay.py).

With a TLS identity (the "web" role directory's tls/) it serves HTTPS and every API
path except "/health" and "/getEnvConfig" requires the request signature headers.
"""

import asyncio
import datetime
import json
import logging
import os
import re
import time
import warnings

from aiohttp import web
from cryptography.x509.oid import NameOID

from . import envhome, kvproto
from .chhttp import ChHttp
from .kvproto import BadMessage
from .kvserver import KvService, RefusalLog
from .limits import BodyTooLarge, BudgetExceeded, Lease, Limits, read_body
from .relay import Relay
from .tlsid import SignatureError

log = logging.getLogger("vorn.web")

CLIENT_NETWORKS = ("internal", "external", "docker")
NOTIFY_EVENTS = ("started", "failing", "finished")
_SLASHES = re.compile("/{2,}")


class WebService:
    def __init__(self, *, web_port, kv_port, kv: KvService, ch: ChHttp, identity=None, notify_path,
                 limits: Limits = None, managed=False):
        self.web_port, self.kv_port = web_port, kv_port
        self.kv, self.ch = kv, ch
        self.identity = identity
        self.managed = managed
        self.notify_path = notify_path
        self.limits = limits or Limits()
        self.max_body = self.kv.max_frame + (1 << 20)
        self.busy = {}  # connection -> requests being handled on it
        self.idle_since = {}  # connection -> when its last request ended (or it was first seen)

    def env_config(self, host=None):
        return envhome.env_description(envhome.DaemonConfig(self.web_port, self.kv_port), self.identity is not None,
                                      self.managed, host)

    def app(self):
        with warnings.catch_warnings():  # a router of our own is "deprecated" but supported
            warnings.simplefilter("ignore", DeprecationWarning)
            app = web.Application(client_max_size=self.max_body, router=_SlashMergingRouter(),
                                  middlewares=[self._track])
        app.router.add_get("/health", self.health)
        app.router.add_get("/getEnvConfig", self.get_env_config)
        app.router.add_post("/api/collector/notifyUser", self.notify_user)
        for op in kvproto.HTTP_OPS:
            app.router.add_post("/" + op, self.kv_op)
        for path in ("/clickhouse", "/clickhouse/"):
            app.router.add_route("GET", path, self.clickhouse)
            app.router.add_route("POST", path, self.clickhouse)
        self.relay = Relay(self.check_signed)
        self.relay.add_routes(app)
        return app

    @web.middleware
    async def _track(self, request, handler):
        """Marks the connection busy (see `watch_idle`) and gives the request a memory lease."""
        conn = request.protocol
        self.busy[conn] = self.busy.get(conn, 0) + 1
        lease = Lease(self.limits.budget)
        request["lease"] = lease
        try:
            return await handler(request)
        except BudgetExceeded as e:
            log.warning("%s %s refused: %s", request.method, request.rel_url.raw_path, e)
            return web.Response(status=503, text=f"request refused: {e}\n")
        except asyncio.TimeoutError:
            log.warning("%s %s: the body stalled for %gs", request.method, request.rel_url.raw_path,
                        self.limits.partial_timeout)
            return web.Response(status=408, text="request body stalled\n", headers={"Connection": "close"})
        except BodyTooLarge as e:
            return web.Response(status=413, text=f"{e}\n", headers={"Connection": "close"})
        finally:
            lease.release()
            self.busy[conn] -= 1
            if not self.busy[conn]:
                del self.busy[conn]
                self.idle_since[conn] = time.monotonic()

    async def read_body(self, request):
        return await read_body(request, request["lease"], self.limits.partial_timeout, self.max_body)

    async def watch_idle(self, server):
        """Closes connections that sit without a request in progress (a half-sent header, or
        an idle keep-alive) for longer than the partial time-out."""
        timeout = self.limits.partial_timeout
        while True:
            await asyncio.sleep(min(1.0, timeout / 4))
            now = time.monotonic()
            conns = server.connections
            for conn in conns:
                if conn in self.busy:
                    continue
                if now - self.idle_since.setdefault(conn, now) > timeout:
                    conn.force_close()
            live = set(conns)
            for conn in [c for c in self.idle_since if c not in live]:
                del self.idle_since[conn]

    def protocol_factory(self, server):
        """The web protocol for each accepted connection; beyond the limit one that closes it."""
        open_ = {}  # accepted connection -> when accepted, until it is lost

        def make():
            if len(open_) >= self.limits.max_connections:
                # A TLS handshake that failed never reports the connection made or lost.
                stale = time.monotonic() - 2 * HANDSHAKE_TIMEOUT
                for conn in [c for c, t in open_.items() if not c.made and t < stale]:
                    del open_[conn]
            if len(open_) >= self.limits.max_connections:
                _refused.note("?", self.limits.max_connections)
                return _Refuse()
            return _Counted(server(), open_)
        return make

    def check_signed(self, request):
        """Returns the signer's common name, None without TLS; refuses unsigned requests."""
        if self.identity is None:
            return None
        try:
            cert = self.identity.verify_request(request.headers, request.method, request.rel_url.raw_path)
        except SignatureError as e:
            log.warning("%s %s refused: %s", request.method, request.rel_url.raw_path, e)
            raise web.HTTPUnauthorized(text=f"request signature refused: {e}\n")
        cns = cert.subject.get_attributes_for_oid(NameOID.COMMON_NAME)
        return cns[0].value if cns else ""

    async def health(self, request):
        return web.Response(text="OK\n")

    async def get_env_config(self, request):
        client = request.query.get("client")
        if client not in CLIENT_NETWORKS:
            return web.Response(status=400, text=f"client must be one of {', '.join(CLIENT_NETWORKS)}\n")
        # A client of another machine is told the address it reached the services at.
        sock = request.transport.get_extra_info("sockname") if request.transport else None
        here = sock[0] if sock else None
        if here is not None and here.startswith("::ffff:") and "." in here:
            here = here[len("::ffff:"):]
        if here is not None and envhome.is_loopback(here):
            here = None
        return web.json_response(self.env_config(here))

    async def notify_user(self, request):
        signer = self.check_signed(request)
        try:
            body = json.loads(await self.read_body(request))
        except RecursionError:
            return _json_error(400, "body is not JSON: nested too deeply")
        except (ValueError, UnicodeDecodeError) as e:
            return _json_error(400, f"body is not JSON: {e}")
        try:
            problem = _notify_problem(body)
        except RecursionError:
            problem = "body is not JSON: nested too deeply"
        if problem:
            log.warning("notifyUser refused: %s", problem)
            return _json_error(400, problem)
        record = {
            "received": datetime.datetime.now(datetime.timezone.utc).isoformat(),
            "signer": signer,
            "request": body,
        }
        try:
            line = (json.dumps(record, ensure_ascii=False) + "\n").encode("utf-8")
        except RecursionError:
            return _json_error(400, "body is not JSON: nested too deeply")
        except UnicodeEncodeError:  # "\ud800" is valid JSON text, but no character
            return _json_error(400, "body is not JSON: a string holds a lone surrogate")
        with open(self.notify_path, "ab") as f:
            f.write(line)
        log.info("notifyUser %s for %s to %d recipients", body["event"], body["job_id"], len(body["recipients"]))
        return web.json_response({})

    async def kv_op(self, request):
        self.check_signed(request)
        op = request.path.lstrip("/")
        body = await self.read_body(request)
        try:
            req = self.kv.decode(body)
        except BadMessage as e:
            log.warning("kv http %s: %s", op, e)
            return web.Response(status=400, text=str(e) + "\n")
        if req.type != kvproto.HTTP_OPS[op]:
            msg = f"request type {req.type} does not belong to the operation {op}"
            log.warning("kv http: %s", msg)
            return web.Response(status=400, text=msg + "\n")
        return web.Response(body=await self.kv.run(self.kv.execute, req), content_type="application/octet-stream")

    async def clickhouse(self, request):
        self.check_signed(request)
        return await self.ch.handle(request, self.read_body)


class _SlashMergingRouter(web.UrlDispatcher):
    """Routes "//getEnvConfig" as "/getEnvConfig": a client joins its base address, which may
    end in "/", with the path. The handler still sees the path as sent (it is signed)."""

    async def resolve(self, request):
        path = request.rel_url.raw_path
        if "//" in path:
            request = request.clone(rel_url=request.rel_url.with_path(_SLASHES.sub("/", request.rel_url.path)))
        return await super().resolve(request)


HANDSHAKE_TIMEOUT = 60.0  # asyncio's default for TLS


class _Counted(asyncio.Protocol):
    """Passes everything to the web protocol and keeps the connection in a table while it is
    open (the server's own table fills only after a batch of accepts has been made)."""

    def __init__(self, inner, table):
        self.inner, self.table = inner, table
        self.made = False
        table[self] = time.monotonic()

    def connection_made(self, transport):
        self.made = True
        self.inner.connection_made(transport)

    def data_received(self, data):
        self.inner.data_received(data)

    def eof_received(self):
        return self.inner.eof_received()

    def connection_lost(self, exc):
        self.table.pop(self, None)
        self.inner.connection_lost(exc)

    def pause_writing(self):
        self.inner.pause_writing()

    def resume_writing(self):
        self.inner.resume_writing()


class _Refuse(asyncio.Protocol):
    def connection_made(self, transport):
        transport.close()


_refused = RefusalLog("web service")


def _json_error(status, message):
    return web.json_response({"error": message}, status=status)


def _notify_problem(body):
    if not isinstance(body, dict):
        return "body must be a JSON object"
    for key, kind in (("recipients", list), ("job_id", str), ("event", str)):
        if not isinstance(body.get(key), kind):
            return f"field {key} is missing or has the wrong type"
    if "message" not in body:
        return "field message is missing"
    if body["event"] not in NOTIFY_EVENTS:
        return f"unknown event {body['event']!r}"
    for r in body["recipients"]:
        ok = isinstance(r, dict) and len(r) == 1 and (
            ("User" in r and isinstance(r["User"], dict)
             and all(isinstance(r["User"].get(k), str) for k in ("authority", "id")))
            or ("EmailOnly" in r and isinstance(r["EmailOnly"], dict)
                and isinstance(r["EmailOnly"].get("email"), str)))
        if not ok:
            return f"malformed recipient {json.dumps(r)}"
    return None


def notify_log_path(home):
    return os.path.join(home, "web", "notify.jsonl")
