"""The database's HTTP interface over the SQLite-backed engine.

Request: the statement in the URL parameter `query` (an INSERT's rows then follow in the
body), or in the body of a POST. Parameters `param_<name>` bind `{name:Type}`
placeholders; `compress=1` asks for a compressed answer, `decompress=1` announces a
compressed body; every other parameter must be a known setting. Errors answer with the
database's status codes and "Code: N. DB::Exception: ..." text.
"""

import asyncio
import concurrent.futures
import json
import logging
import uuid

from aiohttp import web

from . import chcompress, chengine, chsql, chtypes
from .cherrors import ChError
from .limits import BodyTooLarge, BudgetExceeded

log = logging.getLogger("vorn.clickhouse")

HTTP_PARAMS = {"query", "database", "user", "password", "default_format", "compress", "decompress",
               "query_id", "session_id", "session_timeout", "session_check", "quota_key", "stacktrace"}


def encode_result(result, fmt) -> bytes:
    out = bytearray()
    if fmt not in chengine.OUTPUT_FORMATS:
        raise ChError(73, f"Unknown output format {fmt}")
    if fmt in ("RowBinaryWithNamesAndTypes", "RowBinary"):
        if fmt == "RowBinaryWithNamesAndTypes":
            chtypes.write_varuint(out, len(result.columns))
            for name, _ in result.columns:
                chtypes.write_string(out, name.encode())
            for _, ty in result.columns:
                chtypes.write_string(out, ty.name.encode())
        for row in result.rows:
            for (_, ty), v in zip(result.columns, row):
                ty.encode(v, out)
        return bytes(out)
    if fmt in ("TabSeparatedWithNames", "TSVWithNames"):
        out += b"\t".join(chtypes.tsv_escape(n.encode()) for n, _ in result.columns) + b"\n"
    for row in result.rows:
        out += b"\t".join(b"\\N" if v is None else chtypes.tsv_escape(ty.text(v))
                          for (_, ty), v in zip(result.columns, row)) + b"\n"
    return bytes(out)


def _context(params):
    """What currentUser() and getSetting() read: the request's user and its settings."""
    settings = {k: v for k, v in params.items() if k not in HTTP_PARAMS and not k.startswith("param_")}
    return chengine.RequestContext(user=params.get("user") or "default", settings=settings)


def _flag(params, name):
    v = params.get(name, "0")
    if v not in ("0", "1", "true", "false"):
        raise ChError(36, f"Invalid value {v!r} of the parameter {name}: 0 or 1 expected")
    return v in ("1", "true")


class ChHttp:
    def __init__(self, engine: chengine.ChEngine):
        self.engine = engine
        # One thread: statements run one at a time, as on the loop before, so an insert's
        # transaction never interleaves with another statement on the shared connection.
        self.pool = concurrent.futures.ThreadPoolExecutor(max_workers=1, thread_name_prefix="database")

    def close(self):
        self.pool.shutdown(wait=True)

    async def handle(self, request: web.Request, read_body) -> web.Response:
        query_id = request.query.get("query_id") or str(uuid.uuid4())
        try:
            if any(ord(c) < 0x20 or c == "\x7f" for c in query_id):
                # It is echoed in a header, where a line break cannot go.
                query_id = str(uuid.uuid4())
                raise ChError(36, "query_id must not contain control characters")
            return await self._handle(request, query_id, read_body)
        except ChError as e:
            log.warning("query %s failed: %s", query_id, e.text().strip())
            return self._error(e, query_id)
        except (asyncio.TimeoutError, BodyTooLarge):
            raise  # answered by the web service, as for its other paths
        except Exception as e:  # a fault of this server; answered, never fatal
            log.exception("query %s: internal error", query_id)
            return self._error(ChError(1001, f"{type(e).__name__}: {e}"), query_id)

    @staticmethod
    def _error(e, query_id):
        return web.Response(status=e.http_status, body=e.text().encode(), headers={
            "Content-Type": "text/plain; charset=UTF-8",
            "X-ClickHouse-Exception-Code": str(e.code),
            "X-ClickHouse-Query-Id": query_id,
        })

    async def _handle(self, request, query_id, read_body):
        if request.method not in ("GET", "POST"):
            raise ChError(1, f"HTTP method {request.method} is not supported")
        params = request.query
        query_params = {}
        for name, value in params.items():
            if name.startswith("param_"):
                query_params[name[len("param_"):]] = value
            elif name not in HTTP_PARAMS:
                chengine.check_setting(name)
        database = params.get("database") or request.headers.get("X-ClickHouse-Database")
        if database and database != chengine.DATABASE:
            raise ChError(81, f"Database {database} does not exist")
        default_format = params.get("default_format") or request.headers.get("X-ClickHouse-Format") \
            or "TabSeparated"
        compress = _flag(params, "compress")
        decompress = _flag(params, "decompress")
        try:
            body = await read_body(request)
        except BudgetExceeded as e:
            raise ChError(241, f"Memory limit exceeded: {e}") from None
        lease = request["lease"]
        # Decoding, SQLite and encoding run on the database thread: a slow statement must not
        # hold up the event loop that serves the health check and the key-value service.
        status, payload, headers = await asyncio.get_running_loop().run_in_executor(
            self.pool, self._run, params.get("query"), request.method, query_params, default_format,
            compress, decompress, body, query_id, lease, _context(params))
        return web.Response(status=status, body=payload, headers=headers)

    def _run(self, query, method, query_params, default_format, compress, decompress, body, query_id, lease,
             context=None):
        if decompress and body:
            try:
                body = chcompress.decompress(body, reserve=lease.grow_now)
            except BudgetExceeded as e:
                raise ChError(241, f"Memory limit exceeded: {e}") from None
        stmt, data = self._statement(query, body, method)
        sql_shown = (query or body[:300].decode("utf-8", "replace")).strip()[:300]
        readonly = method == "GET"
        result = self.engine.execute(stmt, query_params, data, readonly=readonly, context=context)
        headers = {"X-ClickHouse-Query-Id": query_id}
        if result is None:
            log.info("query %s ok: %s", query_id, sql_shown)
            headers["X-ClickHouse-Summary"] = json.dumps({"written_rows": "0"})
            return 200, b"", headers
        fmt = stmt.format or default_format
        payload = encode_result(result, fmt)
        log.info("query %s ok, %d rows: %s", query_id, len(result.rows), sql_shown)
        headers["X-ClickHouse-Format"] = fmt
        headers["X-ClickHouse-Summary"] = json.dumps({"read_rows": str(len(result.rows))})
        headers["Content-Type"] = ("application/octet-stream" if fmt.startswith("RowBinary")
                                   else "text/tab-separated-values; charset=UTF-8")
        if compress:
            payload = chcompress.compress(payload)
        return 200, payload, headers

    @staticmethod
    def _statement(query, body, method):
        """Parses the statement; returns it with the inline rows of an INSERT ... FORMAT."""
        if query is not None:
            qtext = query.encode("utf-8").decode("latin-1")
            try:
                stmt = chsql.parse(qtext)
            except ChError:
                stmt = None
            if isinstance(stmt, chsql.Insert) and stmt.format is not None:
                return stmt, qtext[stmt.data_pos:].encode("latin-1") + body
            if stmt is not None and not body:
                return stmt, b""
            text = qtext + body.decode("latin-1")
        else:
            if method == "GET":
                raise ChError(62, "Empty query")
            text = body.decode("latin-1")
        stmt = chsql.parse(text)
        if isinstance(stmt, chsql.Insert) and stmt.format is not None:
            return stmt, text[stmt.data_pos:].encode("latin-1")
        return stmt, b""
