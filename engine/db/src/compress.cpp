/*
 * Packs bytes into checksummed LZ4 blocks and unpacks a run of such blocks into one string.
 * Packing writes the payload first, then the header in front of it, then the hash over both;
 * unpacking goes the other way and tests lengths and hash before it produces output. No state is
 * kept between calls, and a block that fails a test throws, which drops the output gathered so
 * far.
 */
#include "db/compress.h"

#include <lz4.h>

#include <cstdint>
#include <cstring>

#include "db/cityhash.h"
#include "db/error.h"

namespace vorn::db {

namespace {

constexpr uint8_t kMethodLz4 = 0x82;
constexpr uint8_t kMethodNone = 0x02;
constexpr size_t kHead = 9;

void put_u32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
uint32_t get_u32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return v;
}
uint64_t get_u64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return v;
}
void put_u64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

[[noreturn]] void bad(std::string text) { throw ChError(ChErrorKind::Compression, std::move(text)); }

}  // namespace

void compress_lz4(std::span<const char> data, std::string& out) {
  // Empty input appends no block; 2.5 MiB of input becomes blocks of 1, 1 and 0.5 MiB.
  for (size_t off = 0; off < data.size(); off += kCompressBlock) {
    const size_t n = std::min(kCompressBlock, data.size() - off);
    const size_t start = out.size();
    const int bound = LZ4_compressBound(static_cast<int>(n));
    out.resize(start + 16 + kHead + static_cast<size_t>(bound));
    char* block = out.data() + start + 16;
    const int c = LZ4_compress_default(data.data() + off, block + kHead, static_cast<int>(n), bound);
    check(c > 0, "LZ4_compress_default failed within its bound");
    block[0] = static_cast<char>(kMethodLz4);
    put_u32(block + 1, static_cast<uint32_t>(kHead + static_cast<size_t>(c)));
    put_u32(block + 5, static_cast<uint32_t>(n));
    // The hash covers the header as well, so the method and both sizes must be in place by now.
    auto [lo, hi] = cityhash128(block, kHead + static_cast<size_t>(c));
    put_u64(out.data() + start, lo);
    put_u64(out.data() + start + 8, hi);
    // Cuts off the worst-case room LZ4 did not use, so that the next block starts directly behind
    // this one.
    out.resize(start + 16 + kHead + static_cast<size_t>(c));
  }
}

std::string decompress(std::span<const char> body) {
  std::string out;
  size_t pos = 0;
  while (pos < body.size()) {
    const size_t left = body.size() - pos;
    if (left < 16 + kHead) bad(fmt::format("compressed block header needs 25 bytes, {} remain", left));
    const char* block = body.data() + pos + 16;
    const auto method = static_cast<uint8_t>(block[0]);
    const size_t csize = get_u32(block + 1);
    const size_t usize = get_u32(block + 5);
    // A size below 9 would make the payload subtraction wrap around; left is at least 25 here, so
    // left - 16 cannot.
    if (csize < kHead || csize > left - 16)
      bad(fmt::format("compressed block of {} bytes, {} remain", csize, left - 16));
    const size_t payload = csize - kHead;
    // Ties the allocation to the bytes received: a 10-byte payload may claim at most 2550 bytes.
    // The 1 GiB limit also keeps usize within the int that LZ4 takes.
    if (usize > kMaxUncompressedBlock || usize > kMaxRatio * std::max<size_t>(payload, 1))
      bad(fmt::format("compressed block of {} bytes claims {} bytes unpacked", csize, usize));
    auto [lo, hi] = cityhash128(block, csize);
    if (lo != get_u64(body.data() + pos) || hi != get_u64(body.data() + pos + 8))
      bad("checksum of a compressed block does not match");
    const size_t at = out.size();
    if (method == kMethodLz4) {
      out.resize(at + usize);
      const int got = LZ4_decompress_safe(block + kHead, out.data() + at, static_cast<int>(payload), static_cast<int>(usize));
      // Output shorter than declared is refused too, or zero bytes from the resize would remain at
      // its end.
      if (got < 0 || static_cast<size_t>(got) != usize) bad("cannot decompress an LZ4 block");
    } else if (method == kMethodNone) {
      if (payload != usize) bad(fmt::format("uncompressed block holds {} bytes, its header says {}", payload, usize));
      out.append(block + kHead, payload);
    } else {
      bad(fmt::format("unknown compression method 0x{:02x}", method));
    }
    pos += 16 + csize;
  }
  return out;
}

}  // namespace vorn::db
