"""CityHash128, version 1.0.2: the checksum of the database's compressed blocks.

Only the 128-bit function is needed. Later CityHash versions give other values; the
database kept this one for its wire format.
"""

import struct

M = (1 << 64) - 1
K0 = 0xC3A5C85C97CB3127
K1 = 0xB492B66FBE98F273
K2 = 0x9AE16A3B2F90404F
K3 = 0xC949D7C7509E6557
KMUL = 0x9DDFEA08EB382D69


def _f64(s, i):
    return struct.unpack_from("<Q", s, i)[0]


def _f32(s, i):
    return struct.unpack_from("<I", s, i)[0]


def _rot(v, shift):
    return v if shift == 0 else ((v >> shift) | (v << (64 - shift))) & M


def _shift_mix(v):
    return v ^ (v >> 47)


def _hash128to64(lo, hi):
    a = ((lo ^ hi) * KMUL) & M
    a ^= a >> 47
    b = ((hi ^ a) * KMUL) & M
    b ^= b >> 47
    return (b * KMUL) & M


def _len16(u, v):
    return _hash128to64(u, v)


def _len0to16(s, off, n):
    if n > 8:
        a = _f64(s, off)
        b = _f64(s, off + n - 8)
        return _len16(a, _rot((b + n) & M, n)) ^ b
    if n >= 4:
        a = _f32(s, off)
        return _len16((n + (a << 3)) & M, _f32(s, off + n - 4))
    if n > 0:
        a = s[off]
        b = s[off + (n >> 1)]
        c = s[off + n - 1]
        y = (a + (b << 8)) & 0xFFFFFFFF
        z = (n + (c << 2)) & 0xFFFFFFFF
        return (_shift_mix(((y * K2) ^ (z * K3)) & M) * K2) & M
    return K2


def _weak32(w, x, y, z, a, b):
    a = (a + w) & M
    b = _rot((b + a + z) & M, 21)
    c = a
    a = (a + x) & M
    a = (a + y) & M
    b = (b + _rot(a, 44)) & M
    return (a + z) & M, (b + c) & M


def _weak32s(s, off, a, b):
    return _weak32(_f64(s, off), _f64(s, off + 8), _f64(s, off + 16), _f64(s, off + 24), a, b)


def _city_murmur(s, off, n, lo, hi):
    a, b, c, d = lo, hi, 0, 0
    rest = n - 16
    if rest <= 0:
        a = (_shift_mix((a * K1) & M) * K1) & M
        c = (b * K1 + _len0to16(s, off, n)) & M
        d = _shift_mix((a + (_f64(s, off) if n >= 8 else c)) & M)
    else:
        c = _len16((_f64(s, off + n - 8) + K1) & M, a)
        d = _len16((b + n) & M, (c + _f64(s, off + n - 16)) & M)
        a = (a + d) & M
        p = off
        while True:
            a ^= (_shift_mix((_f64(s, p) * K1) & M) * K1) & M
            a = (a * K1) & M
            b ^= a
            c ^= (_shift_mix((_f64(s, p + 8) * K1) & M) * K1) & M
            c = (c * K1) & M
            d ^= c
            p += 16
            rest -= 16
            if rest <= 0:
                break
    a = _len16(a, c)
    b = _len16(d, b)
    return a ^ b, _len16(b, a)


def _with_seed(s, off, n, lo, hi):
    if n < 128:
        return _city_murmur(s, off, n, lo, hi)
    x, y = lo, hi
    z = (n * K1) & M
    v0 = (_rot(y ^ K1, 49) * K1 + _f64(s, off)) & M
    v1 = (_rot(v0, 42) * K1 + _f64(s, off + 8)) & M
    w0 = (_rot((y + z) & M, 35) * K1 + x) & M
    w1 = (_rot((x + _f64(s, off + 88)) & M, 53) * K1) & M
    p = off
    while True:
        for _ in range(2):
            x = (_rot((x + y + v0 + _f64(s, p + 16)) & M, 37) * K1) & M
            y = (_rot((y + v1 + _f64(s, p + 48)) & M, 42) * K1) & M
            x ^= w1
            y ^= v0
            z = _rot(z ^ w0, 33)
            v0, v1 = _weak32s(s, p, (v1 * K1) & M, (x + w0) & M)
            w0, w1 = _weak32s(s, p + 32, (z + w1) & M, y)
            z, x = x, z
            p += 64
        n -= 128
        if n < 128:
            break
    y = (y + _rot(w0, 37) * K0 + z) & M
    x = (x + _rot((v0 + z) & M, 49) * K0) & M
    done = 0
    while done < n:
        done += 32
        y = (_rot((y - x) & M, 42) * K0 + v1) & M
        w0 = (w0 + _f64(s, p + n - done + 16)) & M
        x = (_rot(x, 49) * K0 + w0) & M
        w0 = (w0 + v0) & M
        v0, v1 = _weak32s(s, p + n - done, v0, v1)
    x = _len16(x, v0)
    y = _len16(y, w0)
    return (_len16((x + v1) & M, w1) + y) & M, _len16((x + w1) & M, (y + v1) & M)


def cityhash128(data: bytes):
    """Returns the hash as (low 64 bits, high 64 bits)."""
    s = bytes(data)
    n = len(s)
    if n >= 16:
        return _with_seed(s, 16, n - 16, _f64(s, 0) ^ K3, _f64(s, 8))
    if n >= 8:
        return _with_seed(s, 0, 0, _f64(s, 0) ^ ((n * K0) & M), _f64(s, n - 8) ^ K1)
    return _with_seed(s, 0, n, K0, K1)


def checksum(data: bytes) -> bytes:
    """The 16 checksum bytes in front of a compressed block: low half, then high half."""
    lo, hi = cityhash128(data)
    return struct.pack("<QQ", lo, hi)
