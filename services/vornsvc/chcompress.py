"""The database's compressed transfer format (URL flags compress=1 and decompress=1).

A body is a sequence of blocks:

  offset  size  field
  0       16    CityHash128 v1.0.2 of bytes 16.. of the block (low half, high half)
  16      1     method: 0x82 LZ4, 0x02 none
  17      4     compressed size: the 9 header bytes from offset 16 plus the payload (u32 LE)
  21      4     uncompressed size (u32 LE)
  25      ...   payload: an LZ4 block without size prefix, or the raw bytes
"""

import struct

import lz4.block

from .cherrors import ChError
from .cityhash import checksum

METHOD_NONE = 0x02
METHOD_LZ4 = 0x82
BLOCK_SIZE = 1 << 20
MAX_BLOCK = 1 << 30  # the database's own limit on one block


def compress(data: bytes, block_size=BLOCK_SIZE) -> bytes:
    out = bytearray()
    for i in range(0, len(data), block_size):
        chunk = bytes(data[i:i + block_size])
        payload = lz4.block.compress(chunk, store_size=False)
        head = struct.pack("<BII", METHOD_LZ4, 9 + len(payload), len(chunk))
        out += checksum(head + payload) + head + payload
    return bytes(out)


def decompress(body: bytes, reserve=None) -> bytes:
    """reserve(n), when given, is called with each block's declared size before the block is
    unpacked; it raises to refuse the memory."""
    out = bytearray()
    pos = 0
    view = memoryview(body)
    while pos < len(body):
        if len(body) - pos < 25:
            raise ChError(33, f"Cannot read all data: a compressed block header needs 25 bytes, "
                              f"{len(body) - pos} remain")
        method, csize, usize = struct.unpack_from("<BII", body, pos + 16)
        if csize < 9 or csize > MAX_BLOCK or usize > MAX_BLOCK:
            raise ChError(246, f"Too large size_compressed_without_checksum: {csize}, or decompressed "
                               f"size {usize}. Most likely corrupted data")
        if pos + 16 + csize > len(body):
            raise ChError(33, f"Cannot read all data: compressed block of {csize} bytes, "
                              f"{len(body) - pos - 16} remain")
        if reserve is not None:
            reserve(usize)
        block = view[pos + 16:pos + 16 + csize]
        if checksum(block) != body[pos:pos + 16]:
            raise ChError(40, "Checksum doesn't match: corrupted data")
        payload = bytes(block[9:])
        if method == METHOD_LZ4:
            try:
                chunk = lz4.block.decompress(payload, uncompressed_size=usize)
            except lz4.block.LZ4BlockError as e:
                raise ChError(271, f"Cannot decompress LZ4 block: {e}") from None
            if len(chunk) != usize:
                raise ChError(271, f"Cannot decompress: {len(chunk)} bytes instead of {usize}")
        elif method == METHOD_NONE:
            if len(payload) != usize:
                raise ChError(246, f"Uncompressed block holds {len(payload)} bytes, its header says {usize}")
            chunk = payload
        else:
            raise ChError(89, f"Unknown compression method: {method:#04x}")
        out += chunk
        pos += 16 + csize
    return bytes(out)
