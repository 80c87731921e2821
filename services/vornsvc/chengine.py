"""Executes the SQL subset against tables kept in SQLite.

Rows live in one SQLite table per database table (typed columns, an insertion sequence
for FINAL). Statements are parsed by chsql and evaluated here in Python; every value
that came with the request reaches SQLite only as a bound parameter, and identifiers
only after they were matched against the fixed schema.
"""

import logging
import sqlite3
from dataclasses import dataclass, field
from typing import List, Optional

from . import chsql, chtypes
from .cherrors import ChError
from .chschema import TABLES
from .chtypes import (ArrayType, DateTime64Type, FloatType, IntType, MapType, NullableType,
                      StringType, convert, common_type)
from .sqlitefile import set_aside

log = logging.getLogger("vorn.clickhouse")

DATABASE = "default"
AGGREGATES = {"count", "max", "min"}

# Settings accepted in the URL or a SETTINGS clause; they do not change how this
# server executes a statement.
KNOWN_SETTINGS = {
    "async_insert", "wait_for_async_insert", "wait_for_async_insert_timeout", "async_insert_deduplicate",
    "output_format_arrow_compression_method", "log_comment", "insert_deduplicate", "log_queries",
    "max_execution_time", "max_result_rows", "max_result_bytes", "result_overflow_mode", "readonly",
    "max_query_size", "max_insert_block_size", "enable_http_compression", "http_zlib_compression_level",
    "send_progress_in_http_headers", "http_headers_progress_interval_ms", "wait_end_of_query",
    "buffer_size", "input_format_skip_unknown_fields", "input_format_null_as_default",
    "date_time_input_format", "date_time_output_format", "output_format_json_quote_64bit_integers",
    "session_timezone", "use_client_time_zone", "max_threads", "max_block_size", "query_id",
    "session_id", "session_timeout", "session_check", "allow_experimental_object_type",
    "insert_quorum", "select_sequential_consistency", "http_wait_end_of_query",
    "output_format_binary_write_json_as_string", "input_format_binary_read_json_as_string",
    "output_format_native_write_json_as_string",
}

# The columns the engine looks rows up by (a FINAL read groups by the key, too).
LOOKUP_INDEXES = [
    ("job_status", ("id",)), ("job_status", ("date",)), ("job_status", ("external_id",)),
    ("users", ("authority", "id")), ("user_configs", ("authority", "id")),
    ("spans", ("job_id",)), ("sub_spans", ("job_id",)), ("logs", ("job_id",)),
    ("resources", ("id",)), ("configs", ("type",)),
]

INPUT_FORMATS = {"RowBinaryWithNamesAndTypes", "RowBinary"}
OUTPUT_FORMATS = {"RowBinaryWithNamesAndTypes", "RowBinary", "TabSeparated", "TSV",
                  "TabSeparatedWithNames", "TSVWithNames"}


@dataclass
class RequestContext:
    """The request's user and settings, as currentUser() and getSetting() see them."""
    user: str = "default"
    settings: dict = field(default_factory=dict)


def _setting_text(v):
    if isinstance(v, bytes):
        return v.decode("utf-8", "replace")
    return str(v)


def check_setting(name):
    if name not in KNOWN_SETTINGS and not name.startswith("custom_"):
        raise ChError(115, f"Setting {name} is neither a builtin setting nor started with the prefix "
                           f"'custom_' registered for user-defined settings")


@dataclass
class Result:
    columns: List[tuple]  # (name, ChType)
    rows: List[list]


class Table:
    def __init__(self, name, key, columns):
        self.name = name
        self.key = key
        self.columns = [(n, chtypes.parse_type(t)) for n, t in columns]
        self.types = dict(self.columns)
        self.names = [n for n, _ in self.columns]


def _sqlite_type(t):
    if isinstance(t, NullableType):
        t = t.inner
    if isinstance(t, FloatType):
        return "REAL"
    if isinstance(t, (IntType, chtypes.DateType, DateTime64Type)):
        return "INTEGER"
    return "BLOB"


def _to_sqlite(v, t):
    if v is None:
        return None
    if isinstance(t, NullableType):
        t = t.inner
    if isinstance(t, (ArrayType, MapType)):
        out = bytearray()
        t.encode(v, out)
        return bytes(out)
    if isinstance(t, IntType) and v >= 1 << 63:
        return v - (1 << 64)  # UInt64 beyond SQLite's signed range
    return v


def _from_sqlite(v, t):
    if v is None:
        return None
    if isinstance(t, NullableType):
        t = t.inner
    if isinstance(t, (ArrayType, MapType)):
        return t.decode(chtypes.Reader(v))
    if isinstance(t, IntType) and not t.signed and v < 0:
        return v + (1 << 64)
    if isinstance(t, (StringType, chtypes.UuidType)):
        return bytes(v)
    return v


class ChEngine:
    def __init__(self, path):
        self.context = RequestContext()
        self.tables = {name: Table(name, key, cols) for name, (key, cols) in TABLES.items()}
        try:
            self._open(path)
        except sqlite3.DatabaseError as e:
            if isinstance(e, sqlite3.OperationalError):
                raise  # cannot open or lock it: moving it aside would not help
            # A damaged file would stop every start of the daemon (and so every run); the
            # jobs and logs it held are history, not needed to run.
            aside = set_aside(path)
            log.warning("database %s is damaged (%s); moved to %s, starting with empty tables", path, e, aside)
            self._open(path)

    def _open(self, path):
        self.db = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
        try:
            self._init_schema()
        except BaseException:
            self.db.close()
            raise

    def _init_schema(self):
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=NORMAL")
        for t in self.tables.values():
            cols = ", ".join(f'"{n}" {_sqlite_type(ty)}' for n, ty in t.columns)
            self.db.execute(f'CREATE TABLE IF NOT EXISTS "{t.name}" (_seq INTEGER PRIMARY KEY AUTOINCREMENT, {cols})')
        for table, columns in LOOKUP_INDEXES:
            name = f"{table}_by_{'_'.join(columns)}"
            cols = ", ".join(f'"{c}"' for c in columns)
            self.db.execute(f'CREATE INDEX IF NOT EXISTS "{name}" ON "{table}" ({cols})')

    def close(self):
        self.db.close()

    # -- entry point ------------------------------------------------------------------
    def execute(self, stmt, params=None, data=b"", readonly=False, context=None) -> Optional[Result]:
        """Runs a parsed statement. data: the rows of an INSERT ... FORMAT."""
        params = params or {}
        for name in stmt.settings:
            check_setting(name)
        context = context or RequestContext()
        stmt_settings = stmt.settings if isinstance(stmt.settings, dict) else {}
        self.context = RequestContext(context.user, {**context.settings, **{k: _setting_text(v) for k, v in stmt_settings.items()}})
        try:
            return self._execute(stmt, params, data, readonly)
        except RecursionError:
            raise ChError(306, "Maximum recursion depth exceeded while evaluating the statement") from None
        finally:
            self.context = RequestContext()

    def _execute(self, stmt, params, data, readonly):
        if isinstance(stmt, chsql.Describe):
            return self.describe(stmt)
        if isinstance(stmt, chsql.Select):
            return self.select(stmt, params)
        if readonly:
            raise ChError(164, "Cannot execute query in readonly mode. For queries over HTTP, method GET "
                               "implies readonly. You should use method POST for modifying queries")
        return self.insert(stmt, params, data)

    def table(self, ref: chsql.TableRef) -> Table:
        if ref.database is not None and ref.database != DATABASE:
            raise ChError(81, f"Database {ref.database} does not exist")
        t = self.tables.get(ref.name)
        if t is None:
            raise ChError(60, f"Table {DATABASE}.{ref.name} does not exist")
        return t

    # -- DESCRIBE ---------------------------------------------------------------------
    def describe(self, stmt):
        t = self.table(stmt.table)
        names = ["name", "type", "default_type", "default_expression", "comment", "codec_expression",
                 "ttl_expression"]
        rows = [[n.encode(), ty.name.encode(), b"", b"", b"", b"", b""] for n, ty in t.columns]
        return Result([(n, chtypes.STRING) for n in names], rows)

    # -- reading rows -----------------------------------------------------------------
    def load(self, t: Table, final, conds=()):
        """The table's rows in insertion order (with FINAL: the newest of each key).
        conds: (column, stored values) that every wanted row matches; SQLite selects by them
        so that a lookup reads only its rows. Rows it returns still go through the WHERE."""
        if final and not t.key:
            raise ChError(181, f"Storage MergeTree doesn't support FINAL (table {DATABASE}.{t.name})")
        cols = ", ".join(f'"{n}"' for n in t.names)

        def where(conds):
            sql, args = [], []
            for name, values in conds:
                sql.append(f'"{name}" IN ({", ".join("?" for _ in values)})')
                args.extend(values)
            return sql, args
        if final:
            # Only conditions on the key may narrow the rows before the newest is chosen.
            inner, args = where([c for c in conds if c[0] in t.key])
            outer, outer_args = where([c for c in conds if c[0] not in t.key])
            keys = ", ".join(f'"{k}"' for k in t.key)
            sql = (f'SELECT {cols} FROM "{t.name}" WHERE _seq IN (SELECT max(_seq) FROM "{t.name}"'
                   f'{" WHERE " + " AND ".join(inner) if inner else ""} GROUP BY {keys})'
                   f'{"".join(" AND " + c for c in outer)} ORDER BY _seq')
            args += outer_args
        else:
            sql_conds, args = where(conds)
            sql = (f'SELECT {cols} FROM "{t.name}"{" WHERE " + " AND ".join(sql_conds) if sql_conds else ""}'
                   f' ORDER BY _seq')
        return [{n: _from_sqlite(v, ty) for (n, ty), v in zip(t.columns, rec)}
                for rec in self.db.execute(sql, args)]

    # -- SELECT -----------------------------------------------------------------------
    def select(self, q: chsql.Select, params) -> Result:
        t = self.table(q.table) if q.table else None
        scope = dict(t.columns) if t else {}
        if q.final and not t:
            raise ChError(62, "FINAL without a table")
        if t:
            pre = _Compiler(self, scope, {it.alias: it.expr for it in q.items if it.alias}, params)
            rows = self.load(t, q.final, _prefilter(t, q.where, pre))
        else:
            rows = [{}]

        items = []
        for it in q.items:
            if isinstance(it.expr, chsql.Star):
                if not t:
                    raise ChError(47, "Missing columns for * in a query without a table")
                items.extend((n, chsql.Col(n)) for n in t.names)
            else:
                items.append((it.alias or it.text, it.expr))
        aliases = {it.alias: it.expr for it in q.items if it.alias}
        comp = _Compiler(self, scope, aliases, params)

        if q.where is not None:
            wtype, wfn = comp.compile(q.where)
            rows = [r for r in rows if _truthy(wfn(r))]

        aggregate = any(_has_aggregate(e) for _, e in items)
        if aggregate:
            acomp = _Compiler(self, scope, aliases, params, agg_rows=rows)
            compiled = [(name, *acomp.compile(e)) for name, e in items]
            out_rows = [[fn(None) for _, _, fn in compiled]]
            return Result([(n, ty) for n, ty, _ in compiled], self._limit(q, out_rows))

        compiled = [(name, *comp.compile(e)) for name, e in items]
        if q.order_by:
            keys = [(comp.compile(e)[1], desc) for e, desc in q.order_by]
            for fn, desc in reversed(keys):
                present = [r for r in rows if fn(r) is not None]
                nulls = [r for r in rows if fn(r) is None]
                present.sort(key=lambda r: _sort_key(fn(r)), reverse=desc)
                rows = present + nulls
        if q.limit_by:
            n, exprs = q.limit_by
            fns = [comp.compile(e)[1] for e in exprs]
            seen = {}
            kept = []
            for r in rows:
                k = tuple(_hashable(f(r)) for f in fns)
                if seen.get(k, 0) < n:
                    seen[k] = seen.get(k, 0) + 1
                    kept.append(r)
            rows = kept
        rows = self._limit(q, rows)
        return Result([(n, ty) for n, ty, _ in compiled], [[fn(r) for _, _, fn in compiled] for r in rows])

    @staticmethod
    def _limit(q, rows):
        if q.offset:
            rows = rows[q.offset:]
        if q.limit is not None:
            rows = rows[:q.limit]
        return rows

    # -- INSERT -----------------------------------------------------------------------
    def insert(self, stmt: chsql.Insert, params, data):
        t = self.table(stmt.table)
        columns = stmt.columns if stmt.columns is not None else list(t.names)
        seen = set()
        for c in columns:
            if c not in t.types:
                raise ChError(16, f"No such column {c} in table {DATABASE}.{t.name}")
            if c in seen:
                raise ChError(15, f"Column {c} in table {DATABASE}.{t.name} specified more than once")
            seen.add(c)

        if stmt.select is not None:
            res = self.select(stmt.select, params)
            if len(res.columns) != len(columns):
                raise ChError(20, f"Number of columns doesn't match: the SELECT gives {len(res.columns)}, "
                                  f"the INSERT names {len(columns)}")
            rows = [{c: convert(v, ty, t.types[c]) for c, (_, ty), v in zip(columns, res.columns, r)}
                    for r in res.rows]
        elif stmt.values is not None:
            comp = _Compiler(self, {}, {}, params)
            rows = []
            for values in stmt.values:
                if len(values) != len(columns):
                    raise ChError(20, f"Number of values ({len(values)}) doesn't match the number of "
                                      f"columns ({len(columns)})")
                row = {}
                for c, e in zip(columns, values):
                    ty, fn = comp.compile(e)
                    v = fn({})
                    row[c] = t.types[c].default() if v is None and not isinstance(t.types[c], NullableType) \
                        else convert(v, ty, t.types[c])
                rows.append(row)
        else:
            rows = self.decode_rows(t, columns, stmt.format, data)
        self.store(t, rows)
        return None

    def decode_rows(self, t: Table, columns, fmt, data):
        if fmt not in INPUT_FORMATS:
            raise ChError(73, f"Unknown input format {fmt}")
        r = chtypes.Reader(memoryview(data))
        if fmt == "RowBinaryWithNamesAndTypes":
            if r.at_end():
                return []
            n = r.varuint()
            if n > r.remaining():
                raise ChError(33, f"Cannot read all data: header of {n} columns in {r.remaining()} bytes")
            if n == 0:
                raise ChError(117, "RowBinaryWithNamesAndTypes header names no columns")
            names = [_header_text(r) for _ in range(n)]
            types = [_header_text(r) for _ in range(n)]
            for name, tyname in zip(names, types):
                if name not in columns:
                    raise ChError(117, f"Unknown field found in RowBinaryWithNamesAndTypes header: {name}")
                declared = t.types[name]
                if chtypes.parse_type(tyname) != declared:
                    raise ChError(117, f"Type of '{name}' must be {declared.name}, not {tyname}")
            if len(set(names)) != len(names):
                raise ChError(117, "Duplicate field found in the RowBinaryWithNamesAndTypes header")
            columns = names
        if not columns:
            raise ChError(20, "No columns to insert")
        rows = []
        while not r.at_end():
            start = r.pos
            rows.append({c: t.types[c].decode(r) for c in columns})
            if r.pos == start:  # would repeat for ever on the same bytes
                raise ChError(33, "A row of the input consumed no bytes")
        return rows

    def store(self, t: Table, rows):
        cols = ", ".join(f'"{n}"' for n in t.names)
        marks = ", ".join("?" for _ in t.names)
        records = []
        for row in rows:
            records.append([_to_sqlite(row[n] if n in row else ty.default(), ty) for n, ty in t.columns])
        self.db.execute("BEGIN")
        try:
            self.db.executemany(f'INSERT INTO "{t.name}" ({cols}) VALUES ({marks})', records)
        except BaseException:
            self.db.execute("ROLLBACK")
            raise
        self.db.execute("COMMIT")


def _conjuncts(e):
    if isinstance(e, chsql.BinOp) and e.op == "and":
        return _conjuncts(e.left) + _conjuncts(e.right)
    return [] if e is None else [e]


def _pushable_value(vty, v, ty):
    """v (of type vty) as stored in a column of type ty, when `column = v` means exactly
    "the stored value equals it"; else None."""
    if v is None:
        return None
    fits = (isinstance(ty, StringType) and isinstance(vty, StringType)) \
        or (isinstance(ty, chtypes.UuidType) and isinstance(vty, (StringType, chtypes.UuidType))) \
        or (isinstance(ty, chtypes.DateType) and isinstance(vty, (StringType, chtypes.DateType))) \
        or (isinstance(ty, IntType) and isinstance(vty, IntType))
    if not fits:
        return None
    try:
        return _to_sqlite(convert(v, vty, ty), ty)
    except ChError:
        return None  # the WHERE itself reports it, row by row


def _prefilter(t, where, comp):
    """(column, stored values) pairs taken from the top-level AND of where: `column = constant`
    and `column IN constants` on key-like columns (String, UUID, Date, integers)."""
    out = []
    for c in _conjuncts(where):
        if not isinstance(c, chsql.BinOp) or c.op not in ("=", "in"):
            continue
        col, other = c.left, c.right
        if c.op == "=" and isinstance(other, chsql.Col) and not isinstance(col, chsql.Col):
            col, other = other, col
        if not isinstance(col, chsql.Col) or col.name not in t.types or isinstance(other, chsql.Subquery):
            continue
        ty = t.types[col.name]
        try:
            if c.op == "=":
                parts = [comp.const(other)]
            elif isinstance(other, chsql.TupleLit):
                parts = [comp.const(x) for x in other.items if not isinstance(x, chsql.Subquery)]
                if len(parts) != len(other.items):
                    continue
            else:
                aty, av = comp.const(other)
                parts = [(aty.inner, v) for v in av] if isinstance(aty, ArrayType) else [(aty, av)]
        except ChError:
            continue
        stored = [_pushable_value(vty, v, ty) for vty, v in parts]
        if parts and all(v is not None for v in stored):
            out.append((col.name, stored))
    return out


def _header_text(r):
    try:
        return chtypes.read_string(r).decode("utf-8")
    except UnicodeDecodeError:
        raise ChError(117, "Column name or type in the header is not valid UTF-8") from None


def _hashable(v):
    if isinstance(v, list):
        return tuple(_hashable(x) for x in v)
    if isinstance(v, tuple):
        return tuple(_hashable(x) for x in v)
    return v


def _sort_key(v):
    return _hashable(v)


def _truthy(v):
    return v is not None and v != 0


def _has_aggregate(e):
    if isinstance(e, chsql.Func):
        return e.name in AGGREGATES or any(_has_aggregate(a) for a in e.args)
    if isinstance(e, chsql.BinOp):
        return _has_aggregate(e.left) or _has_aggregate(e.right)
    if isinstance(e, chsql.Unary):
        return _has_aggregate(e.arg)
    if isinstance(e, chsql.Index):
        return _has_aggregate(e.base) or _has_aggregate(e.index)
    return False


def _literal_type(v):
    if v is None:
        return NullableType(chtypes.NOTHING)
    if isinstance(v, bytes):
        return chtypes.STRING
    if isinstance(v, float):
        return chtypes.FLOAT64
    for bits in (8, 16, 32, 64):
        if v >= 0 and v < 1 << bits:
            return IntType(bits, False)
        if v < 0 and v >= -(1 << (bits - 1)):
            return IntType(bits, True)
    raise ChError(70, f"Integer literal {v} is out of the 64-bit range")


def _cmp(op, a, b):
    if a is None or b is None:
        return None
    if op == "=":
        return int(a == b)
    if op == "!=":
        return int(a != b)
    a, b = _sort_key(a), _sort_key(b)
    return int({"<": a < b, "<=": a <= b, ">": a > b, ">=": a >= b}[op])


class _Compiler:
    """Turns an expression into (type, function of a row)."""

    def __init__(self, engine, scope, aliases, params, agg_rows=None):
        self.engine, self.scope, self.aliases, self.params = engine, scope, aliases, params
        self.agg_rows = agg_rows  # set: compile for one aggregate row over these rows
        self.inside_aggregate = False

    def const(self, e):
        saved, self.scope = self.scope, {}
        try:
            ty, fn = self.compile(e)
        except ChError as err:
            if err.code == 47:
                raise ChError(36, f"Only constants are allowed here: {err.message}") from None
            raise
        finally:
            self.scope = saved
        return ty, fn({})

    def compile(self, e):
        m = getattr(self, "_" + type(e).__name__)
        return m(e)

    def _Col(self, e):
        if e.name in self.scope:
            if self.agg_rows is not None and not self.inside_aggregate:
                raise ChError(215, f"Column `{e.name}` is not under aggregate function and not in GROUP BY")
            name = e.name
            return self.scope[name], lambda r: r[name]
        if e.name in self.aliases:
            return self.compile(self.aliases[e.name])
        known = ", ".join(self.scope) or "none"
        raise ChError(47, f"Missing columns: '{e.name}' while processing query (known columns: {known})")

    def _Lit(self, e):
        v = e.value
        return _literal_type(v), lambda r: v

    def _Param(self, e):
        ty = chtypes.parse_type(e.type_text)
        if e.name not in self.params:
            raise ChError(456, f"Substitution `{e.name}` is not set")
        v = parse_param(e.name, self.params[e.name], ty)
        return ty, lambda r: v

    def _Star(self, e):
        raise ChError(62, "Syntax error: * is only allowed as a select item")

    def _Subquery(self, e):
        if self.engine is None:  # a parameter's value is a literal
            raise ChError(36, "a subquery is not a constant")
        res = self.engine.select(e.query, self.params)
        if len(res.columns) != 1:
            raise ChError(125, "Scalar subquery must return exactly one column")
        if len(res.rows) > 1:
            raise ChError(125, "Scalar subquery returned more than one row")
        ty = res.columns[0][1]
        v = res.rows[0][0] if res.rows else ty.default()
        return ty, lambda r: v

    def _TupleLit(self, e):
        raise ChError(48, "Tuples are only supported on the right side of IN")

    def _ArrayLit(self, e):
        parts = [self.const(x) for x in e.items]
        elem = chtypes.NOTHING
        for ty, _ in parts:
            elem = common_type(elem, ty) if not isinstance(elem, chtypes.NothingType) else ty
        if any(v is None for _, v in parts) and not isinstance(elem, NullableType):
            elem = NullableType(elem) if not isinstance(elem, chtypes.NothingType) else elem
        values = [convert(v, ty, elem) for ty, v in parts]
        return ArrayType(elem), lambda r: values

    def _Unary(self, e):
        ty, fn = self.compile(e.arg)
        if e.op == "not":
            return chtypes.UINT8, lambda r: None if fn(r) is None else int(not _truthy(fn(r)))
        if isinstance(ty, FloatType):
            return chtypes.FLOAT64, lambda r: None if fn(r) is None else -fn(r)
        if isinstance(ty, IntType):
            return chtypes.INT64, lambda r: None if fn(r) is None else -fn(r)
        raise ChError(43, f"Illegal type {ty.name} of argument of function negate")

    def _Index(self, e):
        bty, bfn = self.compile(e.base)
        ity, ifn = self.compile(e.index)
        if not isinstance(bty, ArrayType) or not isinstance(ity, IntType):
            raise ChError(43, f"Illegal types {bty.name}[{ity.name}] for array element access")
        elem = bty.inner

        def get(r):
            arr, i = bfn(r), ifn(r)
            if arr is None or i is None:
                return None
            if 1 <= i <= len(arr):
                return arr[i - 1]
            if -len(arr) <= i <= -1:
                return arr[i]
            return elem.default()
        return elem, get

    def _BinOp(self, e):
        op = e.op
        if op in ("and", "or"):
            _, lf = self.compile(e.left)
            _, rf = self.compile(e.right)
            if op == "and":
                def f(r):
                    a, b = lf(r), rf(r)
                    if (a is not None and not _truthy(a)) or (b is not None and not _truthy(b)):
                        return 0
                    return None if a is None or b is None else 1
            else:
                def f(r):
                    a, b = lf(r), rf(r)
                    if _truthy(a) or _truthy(b):
                        return 1
                    return None if a is None or b is None else 0
            return chtypes.UINT8, f
        if op in ("in", "not in"):
            return self._in(e)
        lt, lf = self.compile(e.left)
        rt, rf = self.compile(e.right)
        if op in ("=", "!=", "<", "<=", ">", ">="):
            ct = common_type(lt, rt)
            # A literal side is converted once, here, as the server does while analysing the
            # query: a bad literal is an error even when no row is compared.
            lf, rf = self._folded(e.left, lf, lt, ct), self._folded(e.right, rf, rt, ct)
            return chtypes.UINT8, lambda r: _cmp(op, lf(r), rf(r))
        if op == "||":
            if not (isinstance(_strip(lt), StringType) and isinstance(_strip(rt), StringType)):
                raise ChError(43, "Illegal types of arguments of function concat")
            return chtypes.STRING, lambda r: None if lf(r) is None or rf(r) is None else lf(r) + rf(r)
        return self._arith(op, lt, lf, rt, rf)

    @staticmethod
    def _folded(e, fn, ty, ct):
        """fn's value converted to ct: at once for a literal, per row otherwise."""
        if isinstance(e, (chsql.Lit, chsql.Param)):
            v = _conv(fn({}), ty, ct)
            return lambda r: v
        return lambda r: _conv(fn(r), ty, ct)

    def _arith(self, op, lt, lf, rt, rf):
        a, b = _strip(lt), _strip(rt)
        if not (chtypes.is_numeric(a) and chtypes.is_numeric(b)):
            raise ChError(43, f"Illegal types {lt.name} and {rt.name} of arguments of operator {op}")
        if op == "/" or isinstance(a, FloatType) or isinstance(b, FloatType):
            ty = chtypes.FLOAT64
        else:
            ty = chtypes.INT64 if (a.signed or b.signed) else chtypes.UINT64

        def f(r):
            x, y = lf(r), rf(r)
            if x is None or y is None:
                return None
            if op == "+":
                v = x + y
            elif op == "-":
                v = x - y
            elif op == "*":
                v = x * y
            elif op == "/":
                v = x / y if y else float("inf") if x > 0 else float("-inf") if x < 0 else float("nan")
            else:
                if y == 0:
                    raise ChError(153, "Division by zero")
                v = x % y
            if isinstance(ty, IntType):
                v &= (1 << 64) - 1  # wraps around as 64-bit arithmetic does
                if ty.signed and v >= 1 << 63:
                    v -= 1 << 64
            return v
        return ty, f

    def _in(self, e):
        lt, lf = self.compile(e.left)
        right = e.right
        if isinstance(right, chsql.TupleLit):
            parts = [self.const(x) for x in right.items]
        elif isinstance(right, chsql.ArrayLit) or isinstance(right, chsql.Param):
            aty, av = self.const(right)
            if not isinstance(aty, ArrayType):
                parts = [(aty, av)]
            else:
                parts = [(aty.inner, v) for v in av]
        else:
            parts = [self.const(right)]
        values = set()
        for ty, v in parts:
            ct = common_type(lt, ty)
            values.add(_hashable(_conv(v, ty, ct)))
        neg = e.op == "not in"

        def f(r):
            v = lf(r)
            if v is None:
                return None
            hit = _hashable(_conv(v, lt, _strip(lt))) in values
            return int(hit != neg)
        return chtypes.UINT8, f

    def _Func(self, e):
        name = e.name
        lname = name.lower()
        if lname in AGGREGATES:
            return self._aggregate(lname, e)
        args = [self.compile(a) for a in e.args]
        if name in ("lower", "upper", "lcase", "ucase"):
            _arity(name, args, 1)
            (ty, fn), = args
            if not isinstance(_strip(ty), StringType):
                raise ChError(43, f"Illegal type {ty.name} of argument of function {name}")
            up = name in ("upper", "ucase")
            return ty, lambda r: None if fn(r) is None else (fn(r).upper() if up else fn(r).lower())
        if name == "splitByChar":
            _arity(name, args, 2)
            (sty, sfn), (vty, vfn) = args
            sep = sfn({}) if isinstance(e.args[0], chsql.Lit) else None
            if not isinstance(sep, bytes) or len(sep) != 1:
                raise ChError(36, "Illegal separator for function splitByChar. Must be exactly one byte.")
            if not isinstance(vty, StringType):
                raise ChError(43, f"Illegal type {vty.name} of second argument of function splitByChar")
            return ArrayType(chtypes.STRING), lambda r: vfn(r).split(sep)
        if name == "fromUnixTimestamp64Nano":
            _arity(name, args, 1)
            (ty, fn), = args
            if not isinstance(_strip(ty), IntType):
                raise ChError(43, f"Illegal type {ty.name} of argument of function {name}")
            return DateTime64Type(9), lambda r: None if fn(r) is None else chtypes.INT64.check(fn(r))
        if name == "map":
            if len(args) % 2:
                raise ChError(42, "Function map requires an even number of arguments")
            if not all(isinstance(_strip(t), StringType) for t, _ in args):
                raise ChError(43, "Function map of this server takes String keys and values")
            fns = [fn for _, fn in args]
            return MapType(chtypes.STRING, chtypes.STRING), \
                lambda r: [(fns[i](r), fns[i + 1](r)) for i in range(0, len(fns), 2)]
        if name == "currentUser":
            _arity(name, args, 0)
            user = (self.engine.context.user if self.engine is not None else "default").encode("utf-8")
            return chtypes.STRING, lambda r: user
        if name == "getSetting":
            _arity(name, args, 1)
            key = args[0][1]({}) if isinstance(e.args[0], chsql.Lit) else None
            if not isinstance(key, bytes):
                raise ChError(43, "The argument of function getSetting must be a constant string")
            key = key.decode("utf-8", "replace")
            check_setting(key)
            ctx = self.engine.context if self.engine is not None else RequestContext()
            value = ctx.settings.get(key, "").encode("utf-8")
            return chtypes.STRING, lambda r: value
        if name in ("isNull", "isNotNull"):
            (ty, fn), = args
            want_null = name == "isNull"
            return chtypes.UINT8, lambda r: int((fn(r) is None) == want_null)
        raise ChError(46, f"Unknown function {name}")

    def _aggregate(self, name, e):
        if self.agg_rows is None or self.inside_aggregate:
            raise ChError(184, f"Aggregate function {name}() is found where it is not allowed")
        rows = self.agg_rows
        if name == "count":
            if len(e.args) > 1:
                raise ChError(42, "Function count takes at most one argument")
            if e.args:
                self.inside_aggregate = True
                _, fn = self.compile(e.args[0])
                self.inside_aggregate = False
                n = sum(1 for r in rows if fn(r) is not None)
            else:
                n = len(rows)
            return chtypes.UINT64, lambda r: n
        if len(e.args) != 1:
            raise ChError(42, f"Function {name} takes exactly one argument")
        self.inside_aggregate = True
        ty, fn = self.compile(e.args[0])
        self.inside_aggregate = False
        values = [v for v in (fn(r) for r in rows) if v is not None]
        if not values:
            result = None if isinstance(ty, NullableType) else ty.default()
        else:
            pick = max if name == "max" else min
            result = pick(values, key=_sort_key)
        return ty, lambda r: result


def _arity(name, args, n):
    if len(args) != n:
        raise ChError(42, f"Number of arguments for function {name} doesn't match: passed {len(args)}, should be {n}")


def _strip(t):
    return t.inner if isinstance(t, NullableType) else t


def _conv(v, src, dst):
    return None if v is None else convert(v, src, dst)


def parse_param(name, text, ty):
    """A query parameter's value: escaped text for scalars, a literal for arrays and maps."""
    try:
        if text == "\\N" and isinstance(ty, NullableType):
            return None
        inner = _strip(ty)
        if isinstance(inner, StringType):
            return _unescape(text).encode("utf-8")
        if isinstance(inner, (ArrayType, MapType)):
            p = chsql.Parser(text.encode("utf-8").decode("latin-1"))
            expr = p.expr()
            if p.tok.kind != "eof":
                raise ChError(457, "text after the value")
            lty, lv = _Compiler(None, {}, {}, {}).const(expr)
            return convert(lv, lty, ty)
        return inner.from_string(_unescape(text))
    except ChError as err:
        raise ChError(457, f"Value {text} cannot be parsed as {ty.name} for query parameter '{name}': "
                           f"{err.message}") from None


def _unescape(text):
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            out.append(chsql._ESCAPES.get(text[i + 1], text[i + 1]))
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)
