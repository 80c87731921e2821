"""Column types of the database subset: names, RowBinary codec, text forms, conversions.

Values in Python: integers for Int*/UInt*, Date (days since 1970-01-01) and DateTime64
(ticks since the epoch, 10^-precision seconds); floats; bytes for String; the 16
canonical (big-endian) bytes for UUID; None for a NULL of Nullable; lists for Array;
lists of (key, value) pairs for Map (insertion order kept).
"""

import datetime
import math
import re
import struct

from .cherrors import ChError

_EPOCH = datetime.date(1970, 1, 1)
MAX_DATE_DAYS = 65535  # 2149-06-06


class Reader:
    """Bounds-checked reading of a byte buffer."""

    def __init__(self, buf, pos=0):
        self.buf = buf
        self.pos = pos

    def remaining(self):
        return len(self.buf) - self.pos

    def at_end(self):
        return self.pos >= len(self.buf)

    def read(self, n):
        if n > self.remaining():
            raise ChError(33, f"Cannot read all data. Bytes read: {self.remaining()}. Bytes expected: {n}")
        b = self.buf[self.pos:self.pos + n]
        self.pos += n
        return bytes(b)

    def unpack(self, fmt, size):
        return struct.unpack(fmt, self.read(size))[0]

    def varuint(self):
        result = 0
        for i in range(10):
            if self.at_end():
                raise ChError(33, "Cannot read all data while reading a variable-length integer")
            b = self.buf[self.pos]
            self.pos += 1
            result |= (b & 0x7F) << (7 * i)
            if not b & 0x80:
                return result & 0xFFFFFFFFFFFFFFFF
        raise ChError(117, "Variable-length integer longer than 10 bytes")


def write_varuint(out, n):
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return


def write_string(out, b):
    write_varuint(out, len(b))
    out += b


def read_string(r):
    return r.read(r.varuint())


# -- text helpers ------------------------------------------------------------------------
_TSV_ESC = {0x5C: b"\\\\", 0x09: b"\\t", 0x0A: b"\\n", 0x0D: b"\\r", 0x00: b"\\0", 0x08: b"\\b", 0x0C: b"\\f"}


def tsv_escape(b: bytes) -> bytes:
    if not any(c in _TSV_ESC for c in b):
        return b
    return b"".join(_TSV_ESC.get(c, bytes([c])) for c in b)


def quote_bytes(b: bytes) -> bytes:
    esc = dict(_TSV_ESC)
    esc[0x27] = b"\\'"
    return b"'" + b"".join(esc.get(c, bytes([c])) for c in b) + b"'"


def days_to_date(days):
    return _EPOCH + datetime.timedelta(days=days)


def format_datetime(ticks, precision):
    scale = 10 ** precision
    secs, frac = divmod(ticks, scale)
    dt = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=secs)
    text = dt.strftime("%Y-%m-%d %H:%M:%S")
    if precision:
        text += "." + str(frac).rjust(precision, "0")
    return text


_DATE_RE = re.compile(r"^(\d{4})-(\d{1,2})-(\d{1,2})$")
_DT_RE = re.compile(r"^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?Z?$")


def parse_date(text):
    m = _DATE_RE.match(text)
    if not m:
        raise ChError(38, f"Cannot parse date: value {text!r} is not a date of the form YYYY-MM-DD")
    try:
        d = datetime.date(int(m[1]), int(m[2]), int(m[3]))
    except ValueError as e:
        raise ChError(38, f"Cannot parse date {text!r}: {e}") from None
    return check_date_days((d - _EPOCH).days, text)


def check_date_days(days, shown):
    if not 0 <= days <= MAX_DATE_DAYS:
        raise ChError(321, f"Value {shown} is out of the range of Date (1970-01-01 to 2149-06-06)")
    return days


def parse_datetime(text, precision):
    m = _DT_RE.match(text)
    if not m:
        if re.fullmatch(r"\d+", text):
            return int(text) * 10 ** precision
        raise ChError(41, f"Cannot parse DateTime64 from {text!r}")
    try:
        dt = datetime.datetime(*(int(m[i]) for i in range(1, 7)))
    except ValueError as e:
        raise ChError(41, f"Cannot parse DateTime64 from {text!r}: {e}") from None
    secs = (dt - datetime.datetime(1970, 1, 1)) // datetime.timedelta(seconds=1)
    frac = (m[7] or "").ljust(9, "0")
    ns = int(frac)
    return secs * 10 ** precision + ns // 10 ** (9 - precision)


# -- types -------------------------------------------------------------------------------
class ChType:
    name = "?"

    def __eq__(self, other):
        return isinstance(other, ChType) and self.name == other.name

    def __hash__(self):
        return hash(self.name)

    def __repr__(self):
        return self.name

    def default(self):
        raise NotImplementedError

    def encode(self, v, out):
        raise NotImplementedError

    def decode(self, r):
        raise NotImplementedError

    def text(self, v) -> bytes:
        """The value in the TabSeparated text form (before TSV escaping of strings)."""
        raise NotImplementedError

    def quoted(self, v) -> bytes:
        """The value inside an array or map literal."""
        return self.text(v)

    def from_string(self, text):
        raise ChError(70, f"Cannot convert a string to {self.name}")


class IntType(ChType):
    def __init__(self, bits, signed):
        self.bits, self.signed = bits, signed
        self.name = ("Int" if signed else "UInt") + str(bits)
        self.fmt = "<" + {8: "b", 16: "h", 32: "i", 64: "q"}[bits]
        if not signed:
            self.fmt = self.fmt.upper()
        self.lo = -(1 << (bits - 1)) if signed else 0
        self.hi = (1 << (bits - 1)) - 1 if signed else (1 << bits) - 1

    def check(self, v):
        if not self.lo <= v <= self.hi:
            raise ChError(70, f"Value {v} cannot be safely converted into type {self.name}")
        return v

    def default(self):
        return 0

    def encode(self, v, out):
        out += struct.pack(self.fmt, v)

    def decode(self, r):
        return r.unpack(self.fmt, self.bits // 8)

    def text(self, v):
        return str(v).encode()

    def from_string(self, text):
        if not re.fullmatch(r"[+-]?\d+", text.strip()):
            raise ChError(6, f"Cannot parse string {text!r} as {self.name}")
        return self.check(int(text))


class FloatType(ChType):
    def __init__(self, bits):
        self.bits = bits
        self.name = f"Float{bits}"
        self.fmt = "<f" if bits == 32 else "<d"

    def default(self):
        return 0.0

    def encode(self, v, out):
        out += struct.pack(self.fmt, v)

    def decode(self, r):
        return r.unpack(self.fmt, self.bits // 8)

    def text(self, v):
        if math.isnan(v):
            return b"nan"
        if math.isinf(v):
            return b"inf" if v > 0 else b"-inf"
        if v.is_integer() and abs(v) < 1e16:
            return str(int(v)).encode()
        return repr(v).encode()

    def from_string(self, text):
        try:
            return float(text)
        except ValueError:
            raise ChError(72, f"Cannot parse string {text!r} as {self.name}") from None


class StringType(ChType):
    name = "String"

    def default(self):
        return b""

    def encode(self, v, out):
        write_string(out, v)

    def decode(self, r):
        return read_string(r)

    def text(self, v):
        return v

    def quoted(self, v):
        return quote_bytes(v)

    def from_string(self, text):
        return text.encode()


class UuidType(ChType):
    name = "UUID"

    def default(self):
        return bytes(16)

    def encode(self, v, out):
        # The server's UUID is two little-endian 64-bit halves: each half reversed.
        out += v[7::-1] + v[15:7:-1]

    def decode(self, r):
        b = r.read(16)
        return b[7::-1] + b[15:7:-1]

    def text(self, v):
        h = v.hex()
        return f"{h[:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:]}".encode()

    def quoted(self, v):
        return b"'" + self.text(v) + b"'"

    def from_string(self, text):
        if text == "":
            return bytes(16)
        t = text.strip()
        if len(t) == 36 and t[8] == t[13] == t[18] == t[23] == "-":
            t = t.replace("-", "")
        if len(t) != 32 or not re.fullmatch(r"[0-9a-fA-F]{32}", t):
            raise ChError(376, f"Cannot parse uuid {text}")
        return bytes.fromhex(t)


class DateType(ChType):
    name = "Date"

    def default(self):
        return 0

    def encode(self, v, out):
        out += struct.pack("<H", v)

    def decode(self, r):
        return r.unpack("<H", 2)

    def text(self, v):
        return days_to_date(v).isoformat().encode()

    def quoted(self, v):
        return b"'" + self.text(v) + b"'"

    def from_string(self, text):
        return parse_date(text)


class DateTime64Type(ChType):
    def __init__(self, precision, tz=None):
        if not 0 <= precision <= 9:
            raise ChError(36, f"Scale {precision} is out of bounds (max scale: 9)")
        self.precision = precision
        self.tz = tz
        self.name = f"DateTime64({precision})" if tz is None else f"DateTime64({precision}, '{tz}')"

    def default(self):
        return 0

    def encode(self, v, out):
        out += struct.pack("<q", v)

    def decode(self, r):
        return r.unpack("<q", 8)

    def text(self, v):
        return format_datetime(v, self.precision).encode()

    def quoted(self, v):
        return b"'" + self.text(v) + b"'"

    def from_string(self, text):
        return parse_datetime(text, self.precision)


class NothingType(ChType):
    name = "Nothing"

    def default(self):
        return None


class NullableType(ChType):
    def __init__(self, inner):
        if isinstance(inner, (NullableType, ArrayType, MapType)):
            raise ChError(43, f"Nested type {inner.name} cannot be inside Nullable type")
        self.inner = inner
        self.name = f"Nullable({inner.name})"

    def default(self):
        return None

    def encode(self, v, out):
        if v is None:
            out.append(1)
        else:
            out.append(0)
            self.inner.encode(v, out)

    def decode(self, r):
        flag = r.read(1)[0]
        return None if flag else self.inner.decode(r)

    def text(self, v):
        return b"\\N" if v is None else self.inner.text(v)

    def quoted(self, v):
        return b"NULL" if v is None else self.inner.quoted(v)

    def from_string(self, text):
        return self.inner.from_string(text)


class ArrayType(ChType):
    def __init__(self, inner):
        self.inner = inner
        self.name = f"Array({inner.name})"

    def default(self):
        return []

    def encode(self, v, out):
        write_varuint(out, len(v))
        for x in v:
            self.inner.encode(x, out)

    def decode(self, r):
        n = r.varuint()
        if n > r.remaining():  # every element takes at least one byte
            raise ChError(33, f"Cannot read all data: array of {n} elements in {r.remaining()} bytes")
        return [self.inner.decode(r) for _ in range(n)]

    def text(self, v):
        return b"[" + b",".join(self.inner.quoted(x) for x in v) + b"]"


class MapType(ChType):
    def __init__(self, key, value):
        self.key, self.value = key, value
        self.name = f"Map({key.name}, {value.name})"

    def default(self):
        return []

    def encode(self, v, out):
        write_varuint(out, len(v))
        for k, x in v:
            self.key.encode(k, out)
            self.value.encode(x, out)

    def decode(self, r):
        n = r.varuint()
        if n > r.remaining():
            raise ChError(33, f"Cannot read all data: map of {n} entries in {r.remaining()} bytes")
        return [(self.key.decode(r), self.value.decode(r)) for _ in range(n)]

    def text(self, v):
        return b"{" + b",".join(self.key.quoted(k) + b":" + self.value.quoted(x) for k, x in v) + b"}"


UINT8, UINT64, INT64 = IntType(8, False), IntType(64, False), IntType(64, True)
FLOAT64 = FloatType(64)
STRING = StringType()
UUID = UuidType()
DATE = DateType()
NOTHING = NothingType()

_SIMPLE = {
    "String": STRING, "UUID": UUID, "Date": DATE, "Nothing": NOTHING,
    "Float32": FloatType(32), "Float64": FLOAT64,
}
for _bits in (8, 16, 32, 64):
    _SIMPLE[f"UInt{_bits}"] = IntType(_bits, False)
    _SIMPLE[f"Int{_bits}"] = IntType(_bits, True)


def parse_type(text: str) -> ChType:
    """Parses a type name such as "Map(String, String)" or "Nullable(DateTime64(9))"."""
    p = _TypeParser(text)
    t = p.type()
    p.skip()
    if p.pos != len(text):
        raise ChError(62, f"Syntax error in type {text!r} at position {p.pos}")
    return t


class _TypeParser:
    def __init__(self, text):
        self.text, self.pos = text, 0

    def skip(self):
        while self.pos < len(self.text) and self.text[self.pos].isspace():
            self.pos += 1

    def expect(self, ch):
        self.skip()
        if self.text[self.pos:self.pos + 1] != ch:
            raise ChError(62, f"Syntax error in type {self.text!r}: expected {ch!r} at position {self.pos}")
        self.pos += 1

    def peek(self):
        self.skip()
        return self.text[self.pos:self.pos + 1]

    def ident(self):
        self.skip()
        m = re.compile(r"[A-Za-z_][A-Za-z0-9_]*").match(self.text, self.pos)
        if not m:
            raise ChError(62, f"Syntax error in type {self.text!r} at position {self.pos}")
        self.pos = m.end()
        return m.group()

    def type(self):
        name = self.ident()
        if name in _SIMPLE:
            return _SIMPLE[name]
        if name == "Nullable":
            self.expect("(")
            inner = self.type()
            self.expect(")")
            return NullableType(inner)
        if name == "Array":
            self.expect("(")
            inner = self.type()
            self.expect(")")
            return ArrayType(inner)
        if name == "Map":
            self.expect("(")
            k = self.type()
            self.expect(",")
            v = self.type()
            self.expect(")")
            return MapType(k, v)
        if name == "DateTime64":
            self.expect("(")
            self.skip()
            m = re.compile(r"\d+").match(self.text, self.pos)
            if not m:
                raise ChError(62, f"Syntax error in type {self.text!r}: expected the precision")
            self.pos = m.end()
            precision = int(m.group())
            tz = None
            if self.peek() == ",":
                self.expect(",")
                self.skip()
                m = re.compile(r"'([^'\\]*)'").match(self.text, self.pos)
                if not m:
                    raise ChError(62, f"Syntax error in type {self.text!r}: expected a time zone")
                self.pos = m.end()
                tz = m.group(1)
            self.expect(")")
            return DateTime64Type(precision, tz)
        raise ChError(50, f"Unknown data type family: {name}")


# -- conversions -------------------------------------------------------------------------
def is_numeric(t):
    return isinstance(t, (IntType, FloatType))


def convert(v, src: ChType, dst: ChType):
    """Converts a value of type src to type dst, as an insert or a comparison does."""
    if src == dst:
        return v
    if isinstance(dst, NullableType):
        if v is None:
            return None
        return convert(v, src.inner if isinstance(src, NullableType) else src, dst.inner)
    if isinstance(src, NullableType):
        return None if v is None else convert(v, src.inner, dst)
    if isinstance(src, NothingType):
        return None
    if isinstance(src, StringType) and not isinstance(dst, StringType):
        if isinstance(dst, (ArrayType, MapType)):
            raise ChError(53, f"Cannot convert String to {dst.name}")
        try:
            text = v.decode("utf-8")
        except UnicodeDecodeError:
            raise ChError(6, f"Cannot parse a non-UTF-8 string as {dst.name}") from None
        return dst.from_string(text)
    if isinstance(dst, IntType):
        if isinstance(src, IntType):
            return dst.check(v)
        if isinstance(src, FloatType) and float(v).is_integer():
            return dst.check(int(v))
    elif isinstance(dst, FloatType):
        if is_numeric(src):
            return float(v)
    elif isinstance(dst, DateType):
        if isinstance(src, IntType):
            return check_date_days(v, v)
        if isinstance(src, DateTime64Type):
            return check_date_days(v // (10 ** src.precision * 86400), v)
    elif isinstance(dst, DateTime64Type):
        if isinstance(src, DateTime64Type):
            if src.precision <= dst.precision:
                return v * 10 ** (dst.precision - src.precision)
            return v // 10 ** (src.precision - dst.precision)
        if isinstance(src, DateType):
            return v * 86400 * 10 ** dst.precision
        if isinstance(src, IntType):
            return v * 10 ** dst.precision
    elif isinstance(dst, ArrayType) and isinstance(src, ArrayType):
        return [convert(x, src.inner, dst.inner) for x in v]
    elif isinstance(dst, MapType) and isinstance(src, MapType):
        return [(convert(k, src.key, dst.key), convert(x, src.value, dst.value)) for k, x in v]
    elif isinstance(dst, ArrayType) and isinstance(src, NothingType):
        return []
    raise ChError(53, f"Cannot convert a value of type {src.name} to {dst.name}")


def common_type(a: ChType, b: ChType) -> ChType:
    """The type both sides of a comparison are brought to."""
    ia = a.inner if isinstance(a, NullableType) else a
    ib = b.inner if isinstance(b, NullableType) else b
    if ia == ib:
        return ia
    if isinstance(ia, NothingType):
        return ib
    if isinstance(ib, NothingType):
        return ia
    if is_numeric(ia) and is_numeric(ib):
        if isinstance(ia, FloatType) or isinstance(ib, FloatType):
            return FLOAT64
        return INT64 if (ia.signed or ib.signed) else UINT64
    if isinstance(ia, StringType) and not isinstance(ib, (ArrayType, MapType)):
        return ib
    if isinstance(ib, StringType) and not isinstance(ia, (ArrayType, MapType)):
        return ia
    if isinstance(ia, (DateType, DateTime64Type)) and isinstance(ib, IntType):
        return ia
    if isinstance(ib, (DateType, DateTime64Type)) and isinstance(ia, IntType):
        return ib
    if isinstance(ia, DateType) and isinstance(ib, DateTime64Type):
        return ib
    if isinstance(ib, DateType) and isinstance(ia, DateTime64Type):
        return ia
    if isinstance(ia, DateTime64Type) and isinstance(ib, DateTime64Type):
        return ia if ia.precision >= ib.precision else ib
    if isinstance(ia, ArrayType) and isinstance(ib, ArrayType):
        return ArrayType(common_type(ia.inner, ib.inner))
    raise ChError(386, f"There is no supertype for types {a.name}, {b.name}")


def compare_key(v):
    """Sort key that orders values of one type; NULLs last."""
    return (1, 0) if v is None else (0, v)
