// The database's compressed transfer format: a sequence of blocks, each
//   16 bytes  CityHash128 v1.0.2 of the rest of the block (low half, high half, LE)
//    1 byte   method: 0x82 LZ4, 0x02 none
//    4 bytes  compressed size: these 9 header bytes plus the payload (u32 LE)
//    4 bytes  uncompressed size (u32 LE)
//   payload   an LZ4 block without size prefix, or the raw bytes
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace vorn::db {

inline constexpr size_t kCompressBlock = size_t{1} << 20;
// A block never unpacks to more than this, nor to more than kMaxRatio times its payload.
inline constexpr size_t kMaxUncompressedBlock = size_t{1} << 30;
inline constexpr size_t kMaxRatio = 255;

// Appends `data` to `out` as LZ4 blocks of at most kCompressBlock bytes each.
void compress_lz4(std::span<const char> data, std::string& out);

// Unpacks a whole compressed body. Every length is checked against the bytes received and
// the checksum before anything is allocated or unpacked. Throws ChError (Compression).
std::string decompress(std::span<const char> body);

}  // namespace vorn::db
