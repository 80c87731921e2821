"""Tokenizer and parser of the SQL subset the database stand-in executes.

The text is given as a str in which every character is one byte of the request
(latin-1), so positions are byte offsets: an INSERT's inline data starts right after
the statement, and string literals come back as the exact bytes that were sent.

Statements:
  SELECT items [FROM table [FINAL]] [WHERE e] [ORDER BY e [ASC|DESC], ...]
         [LIMIT n BY e, ...] [LIMIT n [OFFSET m] | LIMIT m, n] [SETTINGS k = v, ...] [FORMAT f]
  INSERT INTO table [(cols)] [SETTINGS ...] (FORMAT f <data> | VALUES (...), ... | SELECT ...)
  DESCRIBE|DESC [TABLE] table [SETTINGS ...] [FORMAT f]
"""

import re
from dataclasses import dataclass, field
from typing import List, Optional

from .cherrors import ChError

_WS = re.compile(r"(?:\s+|--[^\n]*(?:\n|$)|/\*.*?\*/)+", re.S)
_IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_$]*")
_NUMBER = re.compile(r"(?:0[xX][0-9a-fA-F]+|(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?)")
_PARAM_NAME = re.compile(r"\s*([A-Za-z_][A-Za-z0-9_]*)\s*:")
_DIGITS = frozenset("0123456789")
_IDENT_START = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_")
_OPS = ["==", "!=", "<>", "<=", ">=", "||", "(", ")", "[", "]", ",", ".", "*", "+", "-", "/", "%",
        "=", "<", ">", ";", ":", "?", "{", "}"]
_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", "b": "\b", "f": "\f", "a": "\a", "v": "\v",
            "e": "\x1b", "\\": "\\", "'": "'", '"': '"', "`": "`"}


@dataclass
class Token:
    kind: str  # ident, qident, number, string, param, op, eof
    value: object
    pos: int
    end: int


class Lexer:
    def __init__(self, text, pos=0):
        self.text = text
        self.pos = pos

    def error(self, pos, what):
        snippet = self.text[pos:pos + 20]
        raise ChError(62, f"Syntax error: failed at position {pos + 1} ({snippet!r}): {what}")

    def next(self) -> Token:
        m = _WS.match(self.text, self.pos)
        if m:
            self.pos = m.end()
        t, pos = self.text, self.pos
        if pos >= len(t):
            return Token("eof", None, pos, pos)
        c = t[pos]
        if c in _IDENT_START:
            m = _IDENT.match(t, pos)
            self.pos = m.end()
            return Token("ident", m.group(), pos, self.pos)
        if c in _DIGITS or (c == "." and t[pos + 1:pos + 2] in _DIGITS and pos + 1 < len(t)):
            m = _NUMBER.match(t, pos)
            self.pos = m.end()
            text = m.group()
            if text.lower().startswith("0x"):
                value = int(text, 16)
            elif re.fullmatch(r"\d+", text):
                value = int(text)
            else:
                value = float(text)
            return Token("number", value, pos, self.pos)
        if c in "'`\"":
            value, end = self._quoted(pos, c)
            self.pos = end
            return Token("string" if c == "'" else "qident", value, pos, end)
        if c == "{":
            param = _placeholder(t, pos)
            if param:
                name, type_text, self.pos = param
                return Token("param", (name, type_text), pos, self.pos)
        for op in _OPS:
            if t.startswith(op, pos):
                self.pos = pos + len(op)
                return Token("op", op, pos, self.pos)
        self.error(pos, "unexpected character")

    def _quoted(self, start, q):
        t = self.text
        out = []
        i = start + 1
        while i < len(t):
            c = t[i]
            if c == "\\":
                if i + 1 >= len(t):
                    break
                n = t[i + 1]
                if n == "x" and re.fullmatch(r"[0-9a-fA-F]{2}", t[i + 2:i + 4]):
                    out.append(chr(int(t[i + 2:i + 4], 16)))
                    i += 4
                    continue
                out.append(_ESCAPES.get(n, "\\" + n))
                i += 2
                continue
            if c == q:
                if t[i + 1:i + 2] == q:  # a doubled quote stands for one
                    out.append(q)
                    i += 2
                    continue
                return "".join(out), i + 1
            out.append(c)
            i += 1
        self.error(start, "unterminated quoted text")


def _placeholder(t, pos):
    """`{name:Type}` at pos as (name, type text, end), or None. Scanned without
    backtracking: the type runs to the next brace."""
    m = _PARAM_NAME.match(t, pos + 1)
    if not m:
        return None
    brace = len(t)
    for ch in "{}":
        k = t.find(ch, m.end(), brace)
        if k >= 0:
            brace = k
    type_text = t[m.end():brace].strip()
    if brace == len(t) or t[brace] != "}" or not type_text:
        return None
    return m.group(1), type_text, brace + 1


# -- AST ---------------------------------------------------------------------------------
@dataclass
class Col:
    name: str


@dataclass
class Lit:
    value: object  # int, float, bytes (string), None (NULL)


@dataclass
class Param:
    name: str
    type_text: str


@dataclass
class Func:
    name: str
    args: list


@dataclass
class BinOp:
    op: str
    left: object
    right: object


@dataclass
class Unary:
    op: str  # "not", "-"
    arg: object


@dataclass
class Index:
    base: object
    index: object


@dataclass
class TupleLit:
    items: list


@dataclass
class ArrayLit:
    items: list


@dataclass
class Subquery:
    query: "Select"


@dataclass
class Star:
    pass


@dataclass
class SelectItem:
    expr: object
    alias: Optional[str]
    text: str  # the item's text as written, the column name when there is no alias


@dataclass
class TableRef:
    database: Optional[str]
    name: str


@dataclass
class Select:
    items: List[SelectItem]
    table: Optional[TableRef] = None
    final: bool = False
    where: object = None
    order_by: list = field(default_factory=list)  # (expr, descending)
    limit_by: Optional[tuple] = None  # (n, [exprs])
    limit: Optional[int] = None
    offset: int = 0
    settings: dict = field(default_factory=dict)
    format: Optional[str] = None


@dataclass
class Insert:
    table: TableRef
    columns: Optional[List[str]]
    settings: dict
    format: Optional[str] = None
    data_pos: Optional[int] = None  # where inline data starts (FORMAT)
    values: Optional[list] = None  # rows of expressions (VALUES)
    select: Optional[Select] = None


@dataclass
class Describe:
    table: TableRef
    settings: dict
    format: Optional[str] = None


class Parser:
    def __init__(self, text):
        self.lex = Lexer(text)
        self.text = text
        self.tok = self.lex.next()
        self._last_end = 0

    # -- token helpers ----------------------------------------------------------------
    def advance(self):
        t = self.tok
        self._last_end = t.end
        self.tok = self.lex.next()
        return t

    def is_kw(self, *words):
        return self.tok.kind == "ident" and self.tok.value.upper() in words

    def accept_kw(self, *words):
        if self.is_kw(*words):
            return self.advance().value.upper()
        return None

    def expect_kw(self, word):
        if not self.accept_kw(word):
            self.fail(f"expected {word}")

    def is_op(self, *ops):
        return self.tok.kind == "op" and self.tok.value in ops

    def accept_op(self, op):
        if self.is_op(op):
            return self.advance()
        return None

    def expect_op(self, op):
        if not self.accept_op(op):
            self.fail(f"expected {op!r}")

    def fail(self, what):
        self.lex.error(self.tok.pos, what)

    def identifier(self):
        if self.tok.kind == "ident":
            return self.advance().value
        if self.tok.kind == "qident":
            return _utf8(self.advance().value)
        self.fail("expected an identifier")

    # -- statements -------------------------------------------------------------------
    def statement(self):
        if self.is_kw("SELECT"):
            q = self.select(top=True)
            self.end()
            return q
        if self.is_kw("INSERT"):
            return self.insert()
        if self.is_kw("DESCRIBE", "DESC"):
            self.advance()
            self.accept_kw("TABLE")
            table = self.table_ref()
            settings = self.settings()
            fmt = self.format_clause()
            self.end()
            return Describe(table, settings, fmt)
        if self.tok.kind == "eof":
            raise ChError(62, "Empty query")
        self.fail("expected one of: SELECT, INSERT, DESCRIBE")

    def end(self):
        self.accept_op(";")
        if self.tok.kind != "eof":
            self.fail("unexpected text after the end of the statement")

    def table_ref(self):
        name = self.identifier()
        if self.accept_op("."):
            return TableRef(name, self.identifier())
        return TableRef(None, name)

    def settings(self):
        out = {}
        if self.accept_kw("SETTINGS"):
            while True:
                name = self.identifier()
                self.expect_op("=")
                value = self.expr()
                if not isinstance(value, Lit):
                    self.fail("expected a literal setting value")
                out[name] = value.value
                if not self.accept_op(","):
                    break
        return out

    def format_clause(self):
        if self.accept_kw("FORMAT"):
            return self.identifier()
        return None

    def insert(self):
        self.expect_kw("INSERT")
        self.expect_kw("INTO")
        self.accept_kw("TABLE")
        table = self.table_ref()
        columns = None
        if self.accept_op("("):
            columns = [self.identifier()]
            while self.accept_op(","):
                columns.append(self.identifier())
            self.expect_op(")")
        settings = self.settings()
        if self.is_kw("FORMAT"):
            # The data follows the format name; the token after it is never read.
            self.advance()
            if self.tok.kind not in ("ident", "qident"):
                self.fail("expected a format name")
            fmt_tok = self.tok
            fmt = fmt_tok.value if fmt_tok.kind == "ident" else _utf8(fmt_tok.value)
            return Insert(table, columns, settings, fmt, data_start(self.text, fmt_tok.end))
        if self.accept_kw("VALUES"):
            rows = []
            while True:
                self.expect_op("(")
                row = [] if self.is_op(")") else self.expr_list()
                self.expect_op(")")
                rows.append(row)
                if not self.accept_op(","):
                    break
            self.end()
            return Insert(table, columns, settings, values=rows)
        if self.is_kw("SELECT"):
            sel = self.select(top=True)
            self.end()
            settings = {**settings, **sel.settings}
            return Insert(table, columns, settings, select=sel)
        self.fail("expected FORMAT, VALUES or SELECT")

    def select(self, top=False):
        self.expect_kw("SELECT")
        items = [self.select_item()]
        while self.accept_op(","):
            items.append(self.select_item())
        q = Select(items)
        if self.accept_kw("FROM"):
            q.table = self.table_ref()
            if self.accept_kw("FINAL"):
                q.final = True
        if self.accept_kw("WHERE"):
            q.where = self.expr()
        if self.accept_kw("ORDER"):
            self.expect_kw("BY")
            while True:
                e = self.expr()
                desc = self.accept_kw("ASC", "DESC") == "DESC"
                q.order_by.append((e, desc))
                if not self.accept_op(","):
                    break
        if self.accept_kw("LIMIT"):
            n = self.uint()
            if self.accept_kw("BY"):
                q.limit_by = (n, self.expr_list())
                if self.accept_kw("LIMIT"):
                    self.limit_tail(q, self.uint())
            else:
                self.limit_tail(q, n)
        if top:
            q.settings = self.settings()
            q.format = self.format_clause()
        return q

    def limit_tail(self, q, n):
        if self.accept_op(","):
            q.offset, q.limit = n, self.uint()
        else:
            q.limit = n
            if self.accept_kw("OFFSET"):
                q.offset = self.uint()

    def uint(self):
        if self.tok.kind != "number" or not isinstance(self.tok.value, int):
            self.fail("expected a number")
        return self.advance().value

    def select_item(self):
        start = self.tok.pos
        if self.accept_op("*"):
            return SelectItem(Star(), None, "*")
        e = self.expr()
        text = _utf8(self.text[start:self.lex_last_end()])
        alias = None
        if self.accept_kw("AS"):
            alias = self.identifier()
        elif self.tok.kind == "qident" or (self.tok.kind == "ident" and not self.is_kw(
                "FROM", "WHERE", "ORDER", "LIMIT", "SETTINGS", "FORMAT", "FINAL", "BY")):
            alias = self.identifier()
        if isinstance(e, Col):
            text = e.name
        return SelectItem(e, alias, text)

    def lex_last_end(self):
        return self._last_end

    # -- expressions ------------------------------------------------------------------
    def expr_list(self):
        items = [self.expr()]
        while self.accept_op(","):
            items.append(self.expr())
        return items

    def expr(self):
        return self.or_expr()

    def or_expr(self):
        e = self.and_expr()
        while self.accept_kw("OR"):
            e = BinOp("or", e, self.and_expr())
        return e

    def and_expr(self):
        e = self.not_expr()
        while self.accept_kw("AND"):
            e = BinOp("and", e, self.not_expr())
        return e

    def not_expr(self):
        if self.accept_kw("NOT"):
            return Unary("not", self.not_expr())
        return self.comparison()

    def comparison(self):
        e = self.additive()
        while True:
            if self.tok.kind == "op" and self.tok.value in ("=", "==", "!=", "<>", "<", "<=", ">", ">="):
                op = self.advance().value
                op = {"==": "=", "<>": "!="}.get(op, op)
                e = BinOp(op, e, self.additive())
            elif self.is_kw("IN"):
                self.advance()
                e = BinOp("in", e, self.additive())
            elif self.is_kw("NOT") and self._peek_kw("IN"):
                self.advance()
                self.advance()
                e = BinOp("not in", e, self.additive())
            elif self.is_kw("IS"):
                self.advance()
                neg = bool(self.accept_kw("NOT"))
                self.expect_kw("NULL")
                e = Func("isNotNull" if neg else "isNull", [e])
            else:
                return e

    def _peek_kw(self, word):
        save = (self.lex.pos, self.tok)
        self.advance()
        ok = self.is_kw(word)
        self.lex.pos, self.tok = save
        return ok

    def additive(self):
        e = self.multiplicative()
        while self.is_op("+", "-", "||"):
            op = self.advance().value
            e = BinOp(op, e, self.multiplicative())
        return e

    def multiplicative(self):
        e = self.unary()
        while self.is_op("*", "/", "%"):
            op = self.advance().value
            e = BinOp(op, e, self.unary())
        return e

    def unary(self):
        if self.accept_op("-"):
            arg = self.unary()
            if isinstance(arg, Lit) and isinstance(arg.value, (int, float)) and not isinstance(arg.value, bool):
                return Lit(-arg.value)
            return Unary("-", arg)
        return self.postfix()

    def postfix(self):
        e = self.primary()
        while self.accept_op("["):
            idx = self.expr()
            self.expect_op("]")
            e = Index(e, idx)
        return e

    def primary(self):
        t = self.tok
        if t.kind == "number":
            self.advance()
            return Lit(t.value)
        if t.kind == "string":
            self.advance()
            return Lit(t.value.encode("latin-1"))
        if t.kind == "param":
            self.advance()
            return Param(*t.value)
        if t.kind == "op" and t.value == "(":
            self.advance()
            if self.is_kw("SELECT"):
                q = self.select()
                self.expect_op(")")
                return Subquery(q)
            if self.accept_op(")"):
                return TupleLit([])
            items = self.expr_list()
            self.expect_op(")")
            return items[0] if len(items) == 1 else TupleLit(items)
        if t.kind == "op" and t.value == "[":
            self.advance()
            items = [] if self.is_op("]") else self.expr_list()
            self.expect_op("]")
            return ArrayLit(items)
        if t.kind == "ident" and t.value.upper() == "NULL":
            self.advance()
            return Lit(None)
        if t.kind in ("ident", "qident"):
            name = self.identifier()
            if t.kind == "ident" and self.accept_op("("):
                args = []
                if self.accept_op("*"):
                    args = []
                elif not self.is_op(")"):
                    args = self.expr_list()
                self.expect_op(")")
                return Func(name, args)
            if self.accept_op("."):  # table.column
                name = self.identifier()
            return Col(name)
        self.fail("expected an expression")


def _utf8(latin1_text):
    try:
        return latin1_text.encode("latin-1").decode("utf-8")
    except UnicodeDecodeError:
        raise ChError(62, "Syntax error: identifier is not valid UTF-8") from None


def data_start(text, pos):
    """Inline insert data starts after the first line feed, if there is one, or after all
    the white space otherwise."""
    while pos < len(text) and text[pos] in " \t\f":
        pos += 1
    if pos < len(text) and text[pos] == "\r":
        pos += 1
    if pos < len(text) and text[pos] == "\n":
        pos += 1
    return pos


def parse(text: str):
    try:
        return Parser(text).statement()
    except RecursionError:
        raise ChError(306, "Maximum parse depth exceeded: the statement nests too deeply") from None
