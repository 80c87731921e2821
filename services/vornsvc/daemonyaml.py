"""Reads "daemon.yaml" by the engine's own rules, so both sides agree on every port.

The engine reads its configuration with a small indentation-driven YAML dialect and
lenient scalar readers (a port may be written 80, "80", "+80" or 80.9; 0x50 and 8_0 are
refused; a null port is 0; unknown keys are skipped, repeated known ones refused). A
generic YAML library differs on many of these, so this module implements the dialect:
tokenizer, parser (values only: comments and templates are recognised and dropped) and
the typed reading of the settings record. Error texts are the engine's.
"""

import json
import math
import re
from decimal import Decimal

# Unicode White_Space (str.isspace also counts U+001C..U+001F, which the engine does not).
_UNICODE_WS = "\t\n\x0b\x0c\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007" \
              "\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000"
_ESCAPES = {"0": "\0", "a": "\a", "b": "\b", "t": "\t", "n": "\n", "v": "\v", "f": "\f", "r": "\r",
            "e": "\x1b", " ": " ", '"': '"', "/": "/", "\\": "\\", "N": "\x85", "_": "\xa0",
            "L": "\u2028", "P": "\u2029"}
_HEX_ESCAPES = {"x": 2, "u": 4, "U": 8}
_HEX = frozenset("0123456789abcdefABCDEF")
_INT = re.compile(r"[+-]?[0-9]+", re.ASCII)
_FLOAT = re.compile(r"[+-]?(?:inf|infinity|nan|(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?)",
                    re.ASCII | re.IGNORECASE)
_DIGITS = re.compile(r"[0-9]+", re.ASCII)
U64_MAX = (1 << 64) - 1


class YamlError(Exception):
    """Display text as the engine shows it, e.g. "Invalid value: expected mapping"."""


def _syntax(msg, line, col):
    return YamlError(f"Syntax error at line {line}, column {col}: {msg}")


def _eof(context):
    return YamlError(f"Unexpected end of input while parsing {context}")


def _unsupported(feature):
    return YamlError(f"Unsupported YAML feature: {feature}")


def _invalid(msg):
    return YamlError(f"Invalid value: {msg}")


def _serialization(msg):
    return YamlError(f"Serialization error: {msg}")


class Mapping(list):
    """A mapping: (key text, value) pairs in file order; keys may repeat."""


# -- tokenizer ---------------------------------------------------------------------------
# A token is (kind, payload, line, column).

class _Tokenizer:
    def __init__(self, text):
        self.t = text
        self.i = 0
        self.line, self.col = 1, 0
        self.flow = 0
        self.at_line_start = True
        self.line_indent = 0  # indentation of the current line
        self.out = []

    def peek(self, k=0):
        j = self.i + k
        return self.t[j] if j < len(self.t) else None

    def advance(self):
        c = self.t[self.i]
        self.i += 1
        if c == "\n":
            self.line, self.col = self.line + 1, 0
        else:
            self.col += 1
        return c

    def emit(self, kind, payload=None, pos=None):
        line, col = pos if pos else (self.line, self.col)
        self.out.append((kind, payload, line, col))

    def marker(self, c):
        t, i = self.t, self.i
        return t.startswith(c * 3, i) and (i + 3 >= len(t) or t[i + 3] in " \t\n")

    def tokenize(self):
        while True:
            if self.at_line_start:
                c = self.peek()
                if c in (" ", "\t"):
                    width = 0
                    while self.peek() in (" ", "\t"):
                        width += 1 if self.advance() == " " else 2
                    c = self.peek()
                    if c == "\n":
                        self.emit("Newline")
                        self.advance()
                        continue
                    if c is None:
                        self.emit("Eof")
                        return self.out
                    self.at_line_start = False
                    self.line_indent = width
                    self.emit("Indent", width)
                    continue
                if c == "\n":
                    self.emit("Newline")
                    self.advance()
                    continue
                if c is None:
                    self.emit("Eof")
                    return self.out
                self.at_line_start = False
                self.line_indent = 0
                self.emit("Indent", 0)
                continue
            while self.peek() in (" ", "\t"):
                self.advance()
            c = self.peek()
            if c is None:
                self.emit("Eof")
                return self.out
            pos = (self.line, self.col)
            if c == "\n":
                self.advance()
                self.at_line_start = True
                self.emit("Newline", pos=pos)
            elif c == "#":
                self.advance()
                start = self.i
                while self.peek() not in ("\n", None):
                    self.advance()
                self.emit("Comment", self.t[start:self.i].strip(_UNICODE_WS), pos)
            elif c == ",":
                self.advance()
            elif c == "-" and self.marker("-"):
                for _ in range(3):
                    self.advance()
                self.emit("DocumentStart", pos=pos)
            elif c == "-" and self.peek(1) in (" ", "\t", "\n", None):
                self.advance()
                self.emit("SequenceEntry", pos=pos)
            elif c == "." and self.marker("."):
                for _ in range(3):
                    self.advance()
                self.emit("DocumentEnd", pos=pos)
            elif c in ":?[]}" or (c == "{" and self.peek(1) != "{"):
                self.advance()
                kind = {":": "MappingValue", "?": "MappingKey", "[": "SequenceStart", "]": "SequenceEnd",
                        "{": "MappingStart", "}": "MappingEnd"}[c]
                if c in "[{":
                    self.flow += 1
                elif c in "]}":
                    self.flow = max(0, self.flow - 1)
                self.emit(kind, pos=pos)
            elif c == "{":
                self.emit("Template", self.template(), pos)
            elif c == "'":
                self.emit("Scalar", ("SingleQuoted", self.single_quoted()), pos)
            elif c == '"':
                self.emit("Scalar", ("DoubleQuoted", self.double_quoted()), pos)
            elif c in "|>":
                self.advance()
                style = "Literal" if c == "|" else "Folded"
                nested = bool(self.out) and self.out[-1][0] in ("MappingValue", "SequenceEntry")
                self.emit("Scalar", (style, self.block_scalar(style == "Literal", nested, pos)), pos)
            elif c == "!":
                raise _unsupported("Tags are not supported")
            elif c in "&*":
                raise _unsupported("Anchors and aliases are not supported")
            else:
                text = self.plain()
                if text in ("~", "null", ""):
                    self.emit("Null", pos=pos)
                else:
                    self.emit("Scalar", ("Plain", text), pos)

    def plain(self):
        t = self.t
        start = self.i
        while True:
            c = self.peek()
            if c is None or c in "\n[]{}" or (c == "," and self.flow > 0):
                break
            if c == "#" and self.i > start and t[self.i - 1] in " \t":
                break  # "view#results" is one scalar
            if c == ":" and self.peek(1) in (" ", "\t", "\n", None):
                break
            if c in " \t":
                j = self.i
                while j < len(t) and t[j] in " \t":
                    j += 1
                if t.startswith("{{", j):
                    break
            self.advance()
        return t[start:self.i].rstrip(_UNICODE_WS)

    def single_quoted(self):
        self.advance()
        out = []
        while True:
            c = self.peek()
            if c is None:
                raise _eof("single-quoted string")
            self.advance()
            if c == "'":
                if self.peek() == "'":
                    self.advance()
                    out.append("'")
                    continue
                return "".join(out)
            out.append(c)

    def double_quoted(self):
        self.advance()
        out = []
        while True:
            c = self.peek()
            if c is None:
                raise _eof("double-quoted string")
            self.advance()
            if c == '"':
                return "".join(out)
            if c != "\\":
                out.append(c)
                continue
            e = self.peek()
            if e is None:
                raise _eof("escape sequence")
            if e in _HEX_ESCAPES:
                self.advance()
                out.append(self.hex_escape(_HEX_ESCAPES[e]))
            elif e in _ESCAPES:
                self.advance()
                out.append(_ESCAPES[e])
            else:
                out.append("\\")  # the next character is kept as it is

    def hex_escape(self, n):
        digits = []
        for _ in range(n):
            c = self.peek()
            if c is None or c not in _HEX:
                raise _syntax(f"Invalid unicode escape: expected {n} hex digits", self.line, self.col)
            digits.append(self.advance())
        v = int("".join(digits), 16)
        if 0xD800 <= v <= 0xDFFF or v > 0x10FFFF:
            raise _syntax(f"Invalid unicode code point: U+{v:X}", self.line, self.col)
        return chr(v)

    def template(self):
        self.advance()
        self.advance()
        depth, out = 1, []
        while True:
            if self.peek() is None:
                raise _eof("template")
            if self.t.startswith("{{", self.i):
                depth += 1
                out.append("{{")
            elif self.t.startswith("}}", self.i):
                if depth == 1:
                    self.advance()
                    self.advance()
                    return "".join(out)
                depth -= 1
                out.append("}}")
            else:
                out.append(self.advance())
                continue
            self.advance()
            self.advance()

    def block_scalar(self, literal, nested, pos):
        chomp, explicit = "clip", None
        while True:
            c = self.peek()
            if c in (" ", "\t"):
                self.advance()
            elif c == "+":
                self.advance()
                chomp = "keep"
            elif c == "-":
                self.advance()
                chomp = "strip"
            elif c is not None and c in "0123456789":
                self.advance()
                explicit = int(c)
            elif c == "#":
                while self.peek() not in ("\n", None):
                    self.advance()
                break
            else:
                break
        if self.peek() == "\n":
            self.advance()
        # Under a key or an item the block must be deeper than that line, or it would swallow
        # what follows it.
        if explicit is not None:
            indent = explicit
            if nested and indent <= self.line_indent:
                raise _syntax(f"Block scalar indentation indicator {indent} is not deeper than its "
                              f"line's indentation {self.line_indent}", *pos)
        else:
            indent, j = 0, self.i
            while j < len(self.t):
                if self.t[j] == " ":
                    indent += 1
                elif self.t[j] == "\n":
                    indent = 0
                else:
                    break
                j += 1
            else:
                indent = 0  # only blanks up to the end
            if nested and indent <= self.line_indent:
                indent = self.line_indent + 1
        lines, ended = [], False  # the last line's line feed is content, as every other one
        while self.peek() is not None:
            count = 0
            while self.peek() == " ":
                self.advance()
                count += 1
            c = self.peek()
            if c is None:
                break
            if c == "\n":
                self.advance()
                lines.append(" " * (count - indent) if count >= indent else "")
                ended = True
                continue
            if count < indent:
                break
            start = self.i
            while self.peek() not in ("\n", None):
                self.advance()
            lines.append(" " * (count - indent) + self.t[start:self.i])
            ended = self.peek() == "\n"
            if not ended:
                break
            self.advance()
        self.line_indent = _indent_width(self.t, self.t.rfind("\n", 0, self.i) + 1)
        if literal:
            text = "\n".join(lines) + ("\n" if ended else "")
        else:
            # Two lines of text fold into one with a blank; empty lines between give line
            # feeds; lines deeper than the block keep the breaks around them.
            parts, last, empties = [], None, 0
            for line in lines:
                if line == "":
                    empties += 1
                    continue
                kind = "deeper" if line[0] in " \t" else "text"
                if last is not None:
                    fold = last == "text" and kind == "text"
                    if fold and empties == 0:
                        parts.append(" ")
                    if not fold:
                        parts.append("\n")
                parts.append("\n" * empties + line)
                empties, last = 0, kind
            if last is not None and (ended or empties > 0):
                parts.append("\n")
            parts.append("\n" * empties)
            text = "".join(parts)
        if chomp == "clip":
            stripped = text.rstrip("\n")
            text = stripped + "\n" if stripped != text else text
        elif chomp == "strip":
            text = text.rstrip("\n")
        return text


def _indent_width(t, start):
    width = 0
    for c in t[start:]:
        if c == " ":
            width += 1
        elif c == "\t":
            width += 2
        else:
            break
    return width


# -- parser ------------------------------------------------------------------------------
def _plain_value(s):
    if s in ("", "~", "null", "Null", "NULL"):
        return None
    if s in ("true", "True", "TRUE"):
        return True
    if s in ("false", "False", "FALSE"):
        return False
    if _INT.fullmatch(s):
        v = int(s)
        if -(1 << 63) <= v < 1 << 63:
            return v
    if _FLOAT.fullmatch(s):
        return float(s)
    return s


def float_text(f):
    """Shortest text that reads back as f, never in exponent form, whole numbers without a point."""
    if math.isnan(f):
        return "NaN"
    if math.isinf(f):
        return "inf" if f > 0 else "-inf"
    text = format(Decimal(repr(f)), "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return text


def scalar_text(v):
    if v is None:
        return ""
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return float_text(v)
    if isinstance(v, str):
        return v
    return ""


class _Parser:
    def __init__(self, text, tokens):
        self.line_starts = [0] + [i + 1 for i, c in enumerate(text) if c == "\n"]
        self.text = text
        self.toks = tokens
        self.pos = 0
        self.indent = 0

    def kind(self, at=None):
        j = self.pos if at is None else at
        return self.toks[j][0] if j < len(self.toks) else None

    def take(self):
        tok = self.toks[self.pos]
        self.pos += 1
        if tok[0] == "Newline":
            self.indent = 0
        elif tok[0] == "Indent":
            self.indent = tok[1]
        return tok

    def skip(self, *kinds):
        while self.kind() in kinds:
            self.take()

    def follows_block_scalar(self, i=None):
        """The line that ended a block scalar has no Indent token: its width comes from the text."""
        i = self.pos if i is None else i
        return 0 < i < len(self.toks) and _is_block_scalar(self.toks[i - 1]) and self.kind(i) != "Eof"

    def line_indent(self, i=None):
        line = self.toks[self.pos if i is None else i][2]
        return _indent_width(self.text, self.line_starts[line - 1]) if line <= len(self.line_starts) else 0

    def next_line_indent(self, i):
        k = self.kind(i)
        if k in ("Eof", None):
            return 0
        if k == "Indent":
            return self.toks[i][1]
        return self.line_indent(i) if self.follows_block_scalar(i) else self.indent

    def skip_comment_lines_before(self, indent, exact):
        """Comment lines are passed only when the line after them continues the structure."""
        after = self.skip_comment_lines(self.pos)
        if after == self.pos or self.kind(after) in ("Eof", None):
            return
        nxt = self.next_line_indent(after)
        if nxt != indent if exact else nxt < indent:
            return
        self.pos, self.indent = after, 0

    def skip_comment_lines(self, i):
        """Index after the comment and template lines starting at i (i itself when none)."""
        while True:
            k = i + 1 if self.kind(i) == "Indent" else i
            first = k
            while self.kind(k) in ("Comment", "Template"):
                k += 1
            if k == first:
                return i
            if self.kind(k) in ("Eof", None):
                return k
            if self.kind(k) != "Newline":
                return i  # a template followed by content
            while self.kind(k) == "Newline":
                k += 1
            i = k

    def skip_whitespace(self):
        self.skip("Comment", "Template", "Newline", "Indent")

    def error_at(self, msg):
        if self.pos < len(self.toks):
            _, _, line, col = self.toks[self.pos]
            return _syntax(msg, line, col)
        return _syntax(msg, 0, 0)

    def document(self):
        self.skip_whitespace()
        if self.kind() == "DocumentStart":
            self.take()
            self.skip_whitespace()
        value = self.value(0)
        self.skip_whitespace()
        if self.kind() in ("DocumentEnd", "DocumentStart"):
            self.take()
            self.skip_whitespace()
        # What no rule took (a line that belongs to nothing, a second document) is an error.
        if self.kind() not in ("Eof", None):
            raise self.error_at(f"Unexpected token: {_debug(self.toks[self.pos])}")
        return value

    def value(self, min_indent):
        self.skip("Indent", "Newline")
        k = self.kind()
        if k is None or k == "Eof":
            return None
        if k == "MappingStart":
            return self.flow_mapping()
        if k == "SequenceStart":
            return self.flow_sequence()
        if k == "SequenceEntry":
            return self.block_sequence()
        if k == "Scalar":
            return self.scalar_or_mapping(min_indent)
        if k == "Null":
            j = self.pos + 1
            while self.kind(j) == "Indent":
                j += 1
            if self.kind(j) == "MappingValue":
                return self.scalar_or_mapping(min_indent)  # "null:" and "~:" are the empty key
            self.take()
            return None
        if k == "Template":
            return self.template_value(min_indent)
        raise self.error_at(f"Unexpected token: {_debug(self.toks[self.pos])}")

    def scalar(self):
        if self.kind() not in ("Scalar", "Null"):
            raise self.error_at("Expected scalar")
        tok = self.take()
        if tok[0] == "Null":
            v = None
        else:
            style, text = tok[1]
            v = _plain_value(text) if style == "Plain" else text
            if style in ("Literal", "Folded"):
                return v  # a template after a block scalar is a line of its own
        while self.kind() == "Template":
            self.take()
            if self.kind() == "Scalar":
                self.take()
        return v

    def flow_mapping(self):
        self.take()
        self.skip_whitespace()
        out = Mapping()
        while self.kind() not in ("MappingEnd", "Eof", None):
            key = scalar_text(self.scalar())
            self.skip("Indent")
            if self.kind() != "MappingValue":
                raise self.error_at("Expected ':' in flow mapping")
            self.take()
            self.skip_whitespace()
            out.append((key, self.value(0)))
            self.skip_whitespace()
        if self.kind() == "MappingEnd":
            self.take()
        return out

    def flow_sequence(self):
        self.take()
        self.skip_whitespace()
        out = []
        while self.kind() not in ("SequenceEnd", "Eof", None):
            out.append(self.value(0))
            self.skip_whitespace()
        if self.kind() == "SequenceEnd":
            self.take()
        return out

    def block_sequence(self):
        s = self.indent
        start_pos, start_indent = self.pos, self.indent
        count = 0
        # Pass 1: an item mapping with comments or templates above it must name itself.
        while True:
            has_meta = False
            while self.kind() in ("Comment", "Template", "Newline", "Indent"):
                has_meta |= self.kind() in ("Comment", "Template")
                self.take()
            if self.indent < s or self.kind() != "SequenceEntry":
                break
            self.take()
            self.skip("Indent")
            if self.kind() == "Comment":
                self.take()  # "-  # note": the item's tail, not a line above it
            count += 1
            is_map = seen_key = named = False
            while True:
                k = self.kind()
                if k in (None, "Eof"):
                    break
                after_block = self.follows_block_scalar()
                if after_block:
                    self.indent = self.line_indent()
                if k == "Indent" or after_block:
                    # Comment lines belong to this item only when the item goes on after them.
                    after = self.skip_comment_lines(self.pos)
                    if after != self.pos:
                        if self.kind(after) in ("Eof", None) or self.next_line_indent(after) <= s:
                            break
                        while self.pos < after:
                            if self.kind() in ("Comment", "Template") and not seen_key:
                                has_meta = True
                            self.take()
                        continue
                if (k == "SequenceEntry" and self.indent <= s) or (after_block and self.indent <= s) \
                        or (k == "Indent" and self.toks[self.pos][1] <= s):
                    break
                # Only comment and template lines count, not a tail or a templated value.
                if k in ("Comment", "Template") and not seen_key \
                        and self.toks[self.pos - 1][0] in ("Indent", "Newline"):
                    has_meta = True
                if k in ("Scalar", "Null"):
                    j = self.pos + 1
                    while self.kind(j) == "Indent":
                        j += 1
                    if self.kind(j) == "MappingValue":
                        is_map = seen_key = True
                        j += 1
                        while self.kind(j) == "Indent":
                            j += 1
                        if k == "Scalar" and self.toks[self.pos][1][1] in ("id", "name") \
                                and self.kind(j) == "Scalar":
                            named = True
                self.take()
            if is_map and has_meta and not named:
                raise self.error_at("Sequence item mapping with comments/templates must have "
                                    "'id' or 'name' attribute")
        # Pass 2: the values.
        self.pos, self.indent = start_pos, start_indent
        items = []
        while True:
            self.skip("Newline", "Indent")
            # Exactly the items the first pass found: a "-" left of the list's column ends it.
            if len(items) >= count or self.indent < s or self.kind() != "SequenceEntry":
                break
            self.take()
            self.skip("Indent")
            if self.kind() == "Comment":
                self.take()
            if self.kind() == "Newline":
                self.skip_whitespace()
                if self.indent <= s:
                    items.append(None)  # a "-" alone, the next line not deeper: an empty item
                    continue
            items.append(self.value(s + 2))
            if self.kind() == "Comment" and not _is_block_scalar(self.toks[self.pos - 1]):
                self.take()  # the item's tail
            self.skip("Newline")
            self.skip_comment_lines_before(s, exact=False)
            nxt = self.next_line_indent(self.pos)
            if nxt < s:
                break
            if self.follows_block_scalar():
                self.indent = nxt
            while self.kind() in ("Comment", "Template", "Indent"):
                self.take()
        return items

    def scalar_or_mapping(self, min_indent):
        e = self.indent
        v = self.scalar()
        self.skip("Indent")
        if self.kind() != "MappingValue":
            return v
        p = max(min_indent, e)
        self.take()
        out = Mapping([(scalar_text(v), self.entry_value(p))])
        while True:
            self.skip("Newline")
            self.skip_comment_lines_before(p, exact=True)
            k = self.kind()
            after_block = self.follows_block_scalar()
            nxt = self.next_line_indent(self.pos)
            if nxt != p:
                # Deeper than the keys after a block scalar: the line belongs to nothing.
                if nxt > p and after_block and self.skip_comment_lines(self.pos) == self.pos:
                    raise self.error_at(f"Line after block scalar is indented by {nxt}, deeper than its "
                                        f"mapping's keys at {p}")
                break
            if k == "Indent":
                self.pos += 1  # the entry loop leaves the indentation as it is
            k = self.kind()
            if k in ("Scalar", "Null"):
                key_pos = self.pos
                key = self.scalar()
                self.skip("Indent")
                if self.kind() != "MappingValue":
                    _, _, line, col = self.toks[key_pos]
                    raise _syntax("could not find expected ':' after scalar key", line, col)
                self.take()
                out.append((scalar_text(key), self.entry_value(p)))
            elif k in ("Comment", "Template"):
                self.take()
            else:
                break
        return out

    def entry_value(self, p):
        self.skip("Indent")
        if self.kind() == "Comment":
            self.take()  # "key:  # note": the key's tail
        if self.kind() in ("Newline", None):
            self.skip_whitespace()
            # Deeper than the keys, or a list at the keys' own column: the value.
            if self.indent > p or (self.indent == p and self.kind() == "SequenceEntry"):
                return self.value(self.indent)
            return None
        v = self.value(p)
        self.skip("Indent")
        if self.kind() == "Comment":
            self.take()
        return v

    def template_value(self, min_indent):
        self.take()
        while True:
            k = self.kind()
            if k in ("Template", "Scalar"):
                self.take()
            elif k in ("MappingStart", "SequenceStart"):
                self.flow_as_text()
            elif k == "Newline":
                j = self.pos + 1
                while self.kind(j) == "Indent" and self.toks[j][1] > min_indent:
                    j += 1
                if self.kind(j) != "Template":
                    break
                self.take()
                if self.kind() == "Indent":
                    self.take()
            else:
                break
        return None  # a templated value reads as null

    def flow_as_text(self):
        mapping = self.take()[0] == "MappingStart"
        close = "MappingEnd" if mapping else "SequenceEnd"
        while self.kind() not in (close, "Eof", None):
            if mapping:
                if self.kind() == "Scalar":
                    self.take()
                if self.kind() == "MappingValue":
                    self.take()
            k = self.kind()
            if k in ("MappingStart", "SequenceStart"):
                self.flow_as_text()
            elif k not in ("Eof", None):
                self.take()
        if self.kind() == close:
            self.take()


def _is_block_scalar(tok):
    return tok[0] == "Scalar" and tok[1][0] in ("Literal", "Folded")


def _debug(tok):
    kind, payload = tok[0], tok[1]
    if kind == "Scalar":
        return f"Scalar({payload[0]}, {_quote(payload[1])})"
    if kind in ("Comment", "Template"):
        return f"{kind}({_quote(payload)})"
    if kind == "Indent":
        return f"Indent({payload})"
    return kind


def _quote(s):
    return json.dumps(s, ensure_ascii=False)


def parse(text):
    """The document's value: None, bool, int, float, str, list or Mapping."""
    if text.startswith("\ufeff"):
        text = text[1:]
    text = text.replace("\r\n", "\n")
    return _Parser(text, _Tokenizer(text).tokenize()).document()


# -- typed reading -----------------------------------------------------------------------
def read_record(v, fields):
    """{field: value} of a record's mapping; readers convert, defaults fill the rest."""
    if v is None:
        return {}
    if not isinstance(v, Mapping):
        raise _invalid("expected mapping")
    out = {}
    for key, value in v:
        reader = fields.get(key)
        if reader is None:
            continue  # an unknown key is skipped, whatever it holds
        if key in out:
            raise _serialization(f"duplicate field `{key}`")
        out[key] = reader(value)
    return out


def read_string(v):
    if isinstance(v, (list, Mapping)):
        raise _invalid("expected string")
    return scalar_text(v)


def read_bool(v):
    if v is None:
        return False
    if isinstance(v, bool):
        return v
    if isinstance(v, str):
        low = v.lower()
        if low in ("true", "yes", "on"):
            return True
        if low in ("false", "no", "off"):
            return False
        raise _invalid(f"expected bool, got '{v}'")
    raise _invalid("expected bool")


def read_string_list(v):
    if v is None:
        return []
    if isinstance(v, Mapping) or not isinstance(v, list):
        raise _invalid("expected sequence")
    return [read_string(x) for x in v]


def _u16_range(n):
    if n > 65535:
        raise _serialization(f"invalid value: integer `{n}`, expected u16")
    return n


def read_u16(v):
    if v is None:
        return 0
    if isinstance(v, bool) or isinstance(v, (list, Mapping)):
        raise _invalid("expected unsigned integer")
    if isinstance(v, int):
        if v < 0:
            raise _invalid("expected unsigned integer")
        return _u16_range(v)
    if isinstance(v, float):
        if v < 0 or math.isnan(v):
            raise _invalid("expected unsigned integer")
        return _u16_range(U64_MAX if v >= 2.0 ** 64 else int(v))
    digits = v[1:] if v.startswith("+") else v
    if not _DIGITS.fullmatch(digits) or int(digits) > U64_MAX:
        raise _invalid(f"expected unsigned integer, got '{v}'")
    return _u16_range(int(digits))
