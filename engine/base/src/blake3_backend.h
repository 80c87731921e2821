// BLAKE3 compression back ends: portable code and x86 SIMD code chosen at run time.
//
// The SIMD back ends live in files built with -msse4.1 / -mavx2 / -mavx512f; this header is included
// by them, so it declares only plain data and functions (no inline code that another file
// could end up sharing in its SIMD-compiled form).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn {

namespace blake3_detail {

constexpr size_t kBlockLen = 64;
constexpr size_t kChunkLen = 1024;

constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

enum : uint8_t {
  kChunkStart = 1 << 0,
  kChunkEnd = 1 << 1,
  kParent = 1 << 2,
  kRoot = 1 << 3,
};

// Message word order of each of the 7 rounds: round r+1 takes word perm[i] of round r's
// order at position i, perm = 2 6 3 10 7 0 4 13 1 11 12 5 9 14 15 8.
constexpr uint8_t kSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

}  // namespace blake3_detail

// One implementation of the compression function.
struct Blake3Backend {
  const char* name;
  // cv <- chaining value of one block (block_len bytes of it are input, the rest zero).
  void (*compress_in_place)(uint32_t cv[8], const uint8_t block[64], uint8_t block_len, uint64_t counter,
                            uint8_t flags);
  // The full 64-byte output of one block (for root output).
  void (*compress_xof)(const uint32_t cv[8], const uint8_t block[64], uint8_t block_len, uint64_t counter,
                       uint8_t flags, uint8_t out[64]);
  // Chains `blocks` whole blocks of each of the n inputs from `key` and writes the n
  // chaining values (32 bytes each, little-endian) to out. Input i uses counter + i when
  // increment_counter is set (chunks), else counter (parents); its first block adds
  // flags_start and its last flags_end to flags.
  void (*hash_many)(const uint8_t* const* inputs, size_t n, size_t blocks, const uint32_t key[8], uint64_t counter,
                    bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out);
};

namespace blake3_backend {

enum class Path : uint8_t { portable, sse41, avx2, avx512 };

// Whether this build and CPU can run the path.
bool supported(Path path);
// Hashers made after this call use `path` (tests and benchmarks force each one); false,
// and no change, when it is not supported.
bool force(Path path);
// Back to the best path the CPU supports.
void reset();
const Blake3Backend& active();

}  // namespace blake3_backend

// The SIMD entry points (defined only in x86 builds).
void blake3_compress_in_place_sse41(uint32_t cv[8], const uint8_t block[64], uint8_t block_len, uint64_t counter,
                                    uint8_t flags);
void blake3_compress_xof_sse41(const uint32_t cv[8], const uint8_t block[64], uint8_t block_len, uint64_t counter,
                               uint8_t flags, uint8_t out[64]);
void blake3_hash_many_sse41(const uint8_t* const* inputs, size_t n, size_t blocks, const uint32_t key[8],
                            uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                            uint8_t flags_end, uint8_t* out);
void blake3_hash_many_avx2(const uint8_t* const* inputs, size_t n, size_t blocks, const uint32_t key[8],
                           uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                           uint8_t flags_end, uint8_t* out);
void blake3_hash_many_avx512(const uint8_t* const* inputs, size_t n, size_t blocks, const uint32_t key[8],
                             uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                             uint8_t flags_end, uint8_t* out);

}  // namespace vorn
