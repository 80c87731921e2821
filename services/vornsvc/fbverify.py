"""A FlatBuffers verifier and reader driven by a small table description.

The Python FlatBuffers runtime has no verifier, and its generated accessors trust every
offset. Buffers from the network go through `Verifier` first: it checks every offset,
vector length and alignment against the bytes that are there (as the C++ verifier does,
with the same depth and table-count limits) and returns the decoded fields.
"""

import struct

MAX_BUFFER = 2**31 - 1


class VerifyError(Exception):
    pass


class Field:
    """One field of a table: its id, kind and whether it is required.

    kinds: "u8", "u64", "i64" scalars; "bytes" ([ubyte]); "string"; "table" (with `table`);
    "union" (with `members`, a map from type byte to table; the type byte is field id - 1).
    """

    def __init__(self, name, fid, kind, required=False, table=None, members=None):
        self.name, self.fid, self.kind, self.required = name, fid, kind, required
        self.table, self.members = table, members


class Table:
    def __init__(self, name, fields):
        self.name, self.fields = name, fields


_SCALARS = {"u8": ("<B", 1), "u64": ("<Q", 8), "i64": ("<q", 8)}


class Verifier:
    def __init__(self, buf, max_depth=64, max_tables=1_000_000):
        self.buf = memoryview(buf).cast("B") if not isinstance(buf, (bytes, bytearray)) else buf
        self.max_depth, self.max_tables = max_depth, max_tables
        self.depth = 0
        self.tables = 0

    # -- primitive checks -------------------------------------------------------------
    def _need(self, pos, size, what):
        if pos < 0 or size < 0 or pos + size > len(self.buf):
            raise VerifyError(f"{what} at {pos} (+{size}) lies outside the buffer of {len(self.buf)} bytes")

    def _aligned(self, pos, align, what):
        if pos % align:
            raise VerifyError(f"{what} at {pos} is not aligned to {align}")

    def _u32(self, pos, what):
        self._need(pos, 4, what)
        self._aligned(pos, 4, what)
        return struct.unpack_from("<I", self.buf, pos)[0]

    def _offset(self, pos, what):
        """Follows the uoffset stored at pos; returns the target position."""
        off = self._u32(pos, what)
        if off == 0 or off >= 2**31:
            raise VerifyError(f"{what} at {pos} has the invalid offset {off}")
        target = pos + off
        self._need(target, 1, what)
        return target

    def _vector(self, pos, what):
        start = self._offset(pos, what)
        n = self._u32(start, what + " length")
        self._need(start + 4, n, what)
        return start + 4, n

    # -- tables -----------------------------------------------------------------------
    def root(self, table):
        if len(self.buf) > MAX_BUFFER:
            raise VerifyError("buffer larger than 2 GiB")
        if len(self.buf) < 8:
            raise VerifyError(f"buffer of {len(self.buf)} bytes is too small for a root table")
        return self._table(self._offset(0, "root offset"), table)

    def _table(self, pos, desc):
        self.depth += 1
        self.tables += 1
        if self.depth > self.max_depth:
            raise VerifyError("nesting deeper than %d tables" % self.max_depth)
        if self.tables > self.max_tables:
            raise VerifyError("more than %d tables" % self.max_tables)
        self._need(pos, 4, desc.name)
        self._aligned(pos, 4, desc.name)
        soff = struct.unpack_from("<i", self.buf, pos)[0]
        vt = pos - soff
        self._need(vt, 4, desc.name + " vtable")
        self._aligned(vt, 2, desc.name + " vtable")
        vsize, tsize = struct.unpack_from("<HH", self.buf, vt)
        if vsize < 4 or vsize % 2:
            raise VerifyError(f"{desc.name} vtable has the invalid size {vsize}")
        self._need(vt, vsize, desc.name + " vtable")
        self._need(pos, tsize, desc.name)

        def slot(fid):
            s = 4 + 2 * fid
            return struct.unpack_from("<H", self.buf, vt + s)[0] if s + 2 <= vsize else 0

        out = {}
        for f in desc.fields:
            off = slot(f.fid)
            what = f"{desc.name}.{f.name}"
            if off and off >= tsize:
                raise VerifyError(f"{what} lies outside its table")
            if f.kind in _SCALARS:
                fmt, size = _SCALARS[f.kind]
                if off:
                    self._need(pos + off, size, what)
                    self._aligned(pos + off, size, what)
                    out[f.name] = struct.unpack_from(fmt, self.buf, pos + off)[0]
                else:
                    out[f.name] = 0
                continue
            if f.kind == "union":
                toff = slot(f.fid - 1)
                utype = 0
                if toff:
                    if toff >= tsize:
                        raise VerifyError(f"{what} type lies outside its table")
                    self._need(pos + toff, 1, what + " type")
                    utype = self.buf[pos + toff]
                if not off and not utype:
                    if f.required:
                        raise VerifyError(f"required field {what} is missing")
                    out[f.name] = (0, None)
                    continue
                if bool(off) != bool(utype):
                    raise VerifyError(f"inconsistent union {what}")
                member = f.members.get(utype)
                if member is None:
                    raise VerifyError(f"{what} has the unknown type {utype}")
                out[f.name] = (utype, self._table(self._offset(pos + off, what), member))
                continue
            if not off:
                if f.required:
                    raise VerifyError(f"required field {what} is missing")
                out[f.name] = None
                continue
            if f.kind == "bytes":
                start, n = self._vector(pos + off, what)
                out[f.name] = bytes(self.buf[start:start + n])
            elif f.kind == "string":
                start, n = self._vector(pos + off, what)
                self._need(start + n, 1, what + " terminator")
                if self.buf[start + n] != 0:
                    raise VerifyError(f"{what} is not zero-terminated")
                try:
                    out[f.name] = bytes(self.buf[start:start + n]).decode("utf-8")
                except UnicodeDecodeError as e:
                    raise VerifyError(f"{what} is not valid UTF-8: {e}") from None
            elif f.kind == "table":
                out[f.name] = self._table(self._offset(pos + off, what), f.table)
            else:  # pragma: no cover - schema mistake
                raise AssertionError(f.kind)
        self.depth -= 1
        return out


def verify(buf, table):
    """Verifies buf as a buffer whose root is `table`; returns its fields as dicts."""
    return Verifier(buf).root(table)
