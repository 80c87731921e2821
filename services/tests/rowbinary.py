"""A small RowBinary writer and reader for the tests, written apart from the server's."""

import datetime
import struct
import uuid


def varint(n):
    out = bytearray()
    while True:
        if n < 0x80:
            out.append(n)
            return bytes(out)
        out.append((n & 0x7F) | 0x80)
        n >>= 7


def string(b):
    if isinstance(b, str):
        b = b.encode()
    return varint(len(b)) + b


def uuid_wire(text):
    b = uuid.UUID(text).bytes
    return b[7::-1] + b[15:7:-1]


def days(text):
    return (datetime.date.fromisoformat(text) - datetime.date(1970, 1, 1)).days


ENCODERS = {
    "UInt8": lambda v: struct.pack("<B", v),
    "UInt32": lambda v: struct.pack("<I", v),
    "UInt64": lambda v: struct.pack("<Q", v),
    "Int32": lambda v: struct.pack("<i", v),
    "Float32": lambda v: struct.pack("<f", v),
    "String": string,
    "UUID": uuid_wire,
    "Date": lambda v: struct.pack("<H", days(v)),
    "DateTime64(9)": lambda v: struct.pack("<q", v),
    "Map(String, String)": lambda v: varint(len(v)) + b"".join(string(k) + string(x) for k, x in v.items()),
}


def insert_body(columns, rows):
    """columns: [(name, type)]; rows: lists of values in column order."""
    out = bytearray(varint(len(columns)))
    out += b"".join(string(n) for n, _ in columns) + b"".join(string(t) for _, t in columns)
    for row in rows:
        out += b"".join(ENCODERS[t](v) for (_, t), v in zip(columns, row))
    return bytes(out)


class _R:
    def __init__(self, b):
        self.b, self.p = b, 0

    def take(self, n):
        assert self.p + n <= len(self.b), "result ends inside a value"
        v = self.b[self.p:self.p + n]
        self.p += n
        return v

    def varint(self):
        n = shift = 0
        while True:
            c = self.take(1)[0]
            n |= (c & 0x7F) << shift
            shift += 7
            if c < 0x80:
                return n

    def string(self):
        return self.take(self.varint())


def _decoder(t):
    fixed = {"UInt8": "<B", "UInt16": "<H", "UInt32": "<I", "UInt64": "<Q", "Int32": "<i", "Int64": "<q",
             "Float32": "<f", "Float64": "<d", "DateTime64(9)": "<q"}
    if t in fixed:
        return lambda r: struct.unpack(fixed[t], r.take(struct.calcsize(fixed[t])))[0]
    if t == "String":
        return lambda r: r.string()
    if t == "UUID":
        return lambda r: str(uuid.UUID(bytes=(lambda b: b[7::-1] + b[15:7:-1])(r.take(16))))
    if t == "Date":
        return lambda r: str(datetime.date(1970, 1, 1) + datetime.timedelta(days=struct.unpack("<H", r.take(2))[0]))
    if t == "Map(String, String)":
        return lambda r: {r.string(): r.string() for _ in range(r.varint())}
    if t.startswith("Array("):
        inner = _decoder(t[6:-1])
        return lambda r: [inner(r) for _ in range(r.varint())]
    raise AssertionError(f"no test decoder for {t}")


def read_result(body):
    """Decodes RowBinaryWithNamesAndTypes: returns ([(name, type)], [dict per row])."""
    r = _R(body)
    n = r.varint()
    names = [r.string().decode() for _ in range(n)]
    types = [r.string().decode() for _ in range(n)]
    decoders = [_decoder(t) for t in types]
    rows = []
    while r.p < len(body):
        rows.append({name: d(r) for name, d in zip(names, decoders)})
    return list(zip(names, types)), rows
