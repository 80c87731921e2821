// BLAKE3, portable scalar code.
//
// The input is cut into 1 KiB chunks; each chunk is 16 blocks of 64 bytes chained through
// the compression function into a chaining value (CV). CVs are combined pairwise into a
// binary tree whose left subtrees are always complete powers of two:
//
//            root
//           /    \      root = parent(p01, c2)
//         p01     c2
//        /   \          p01 = parent(c0, c1)
//      c0     c1        (3 chunks)
//
// A chunk (or parent) is "root" only if it is the last node standing, which is known only
// when the input ends; so the last chunk is never finished during update, and the root
// compression runs in finalize with a block counter that extends the output (XOF).
//
// Hot path: while more than one chunk of input remains and no partial chunk is pending,
// whole chunks are compressed straight from the caller's buffer without copying.
#include "base/blake3.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/error.h"

namespace vorn {
namespace {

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

// Message word order of each of the 7 rounds: round r+1 permutes round r's order.
struct Schedule {
  uint8_t s[7][16];
};
constexpr Schedule make_schedule() {
  constexpr uint8_t kPerm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  Schedule out{};
  for (uint8_t i = 0; i < 16; ++i) out.s[0][i] = i;
  for (int r = 1; r < 7; ++r)
    for (int i = 0; i < 16; ++i) out.s[r][i] = out.s[r - 1][kPerm[i]];
  return out;
}
constexpr Schedule kSchedule = make_schedule();

inline uint32_t load_le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline void store_le32(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

inline void load_block(uint32_t m[16], const uint8_t* p) {
  for (int i = 0; i < 16; ++i) m[i] = load_le32(p + 4 * i);
}

[[gnu::always_inline]] inline void g(uint32_t* v, int a, int b, int c, int d, uint32_t x, uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = std::rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = std::rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 7);
}

template <int R>
[[gnu::always_inline]] inline void round(uint32_t* v, const uint32_t* m) {
  constexpr const uint8_t* s = kSchedule.s[R];
  g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

// The seven rounds, fully unrolled. Kept out of line on purpose: with the state in memory
// GCC folds the loads into the adds, which measured ~4% faster than the version with the
// whole compression inlined and the state spread over (too few) registers.
[[gnu::noinline]] void rounds(uint32_t v[16], const uint32_t m[16]) {
  round<0>(v, m);
  round<1>(v, m);
  round<2>(v, m);
  round<3>(v, m);
  round<4>(v, m);
  round<5>(v, m);
  round<6>(v, m);
}

// The 16-word state after the 7 rounds, before the output feed-forward.
[[gnu::always_inline]] inline void compress_rounds(uint32_t v[16], const uint32_t cv[8], const uint32_t m[16],
                                                   uint64_t counter, uint32_t block_len, uint32_t flags) {
  for (int i = 0; i < 8; ++i) v[i] = cv[i];
  for (int i = 0; i < 4; ++i) v[8 + i] = kIv[i];
  v[12] = static_cast<uint32_t>(counter);
  v[13] = static_cast<uint32_t>(counter >> 32);
  v[14] = block_len;
  v[15] = flags;
  rounds(v, m);
}

// cv <- the chaining value of one block.
[[gnu::always_inline]] inline void compress_in_place(uint32_t cv[8], const uint32_t m[16], uint64_t counter,
                                                     uint32_t block_len, uint32_t flags) {
  uint32_t v[16];
  compress_rounds(v, cv, m, counter, block_len, flags);
  for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

void compress_bytes(uint32_t cv[8], const uint8_t* block, uint64_t counter, uint32_t block_len,
                    uint32_t flags) {
  uint32_t m[16];
  load_block(m, block);
  compress_in_place(cv, m, counter, block_len, flags);
}

// CV of one whole 1 KiB chunk that is known not to be the root.
void hash_chunk(uint32_t cv[8], const uint32_t key[8], const uint8_t* p, uint64_t counter) {
  std::memcpy(cv, key, 32);
  compress_bytes(cv, p, counter, kBlockLen, kChunkStart);
  for (size_t b = 1; b + 1 < kChunkLen / kBlockLen; ++b) compress_bytes(cv, p + b * kBlockLen, counter, kBlockLen, 0);
  compress_bytes(cv, p + kChunkLen - kBlockLen, counter, kBlockLen, kChunkEnd);
}

// A node whose last compression has not run yet: as a non-root node it yields a CV, as
// the root it yields any number of output bytes.
struct Output {
  uint32_t cv[8];
  uint32_t block[16];
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;

  void chaining_value(uint32_t out[8]) const {
    std::memcpy(out, cv, 32);
    compress_in_place(out, block, counter, block_len, flags);
  }

  void root_bytes(std::span<uint8_t> out) const {
    uint32_t v[16];
    uint8_t words[64];
    for (uint64_t out_counter = 0; !out.empty(); ++out_counter) {
      compress_rounds(v, cv, block, out_counter, block_len, flags | kRoot);
      for (int i = 0; i < 8; ++i) {
        store_le32(words + 4 * i, v[i] ^ v[i + 8]);
        store_le32(words + 32 + 4 * i, v[i + 8] ^ cv[i]);
      }
      const size_t take = std::min(out.size(), sizeof words);
      std::memcpy(out.data(), words, take);
      out = out.subspan(take);
    }
  }
};

Output parent_output(const uint32_t key[8], const uint32_t left[8], const uint32_t right[8]) {
  Output o;
  std::memcpy(o.cv, key, 32);
  std::memcpy(o.block, left, 32);
  std::memcpy(o.block + 8, right, 32);
  o.counter = 0;
  o.block_len = kBlockLen;
  o.flags = kParent;
  return o;
}

// The last block of a chunk (zero-padded), still to be compressed with CHUNK_END.
Output chunk_output(const uint32_t cv[8], const uint8_t* buf, uint8_t buf_len, uint8_t blocks_compressed,
                    uint64_t counter) {
  Output o;
  std::memcpy(o.cv, cv, sizeof o.cv);
  uint8_t block[kBlockLen] = {};
  std::memcpy(block, buf, buf_len);
  load_block(o.block, block);
  o.counter = counter;
  o.block_len = buf_len;
  o.flags = (blocks_compressed == 0 ? kChunkStart : 0) | kChunkEnd;
  return o;
}

}  // namespace

Blake3::Blake3() {
  std::memcpy(key_, kIv, sizeof key_);
  start_chunk(0);
}

void Blake3::start_chunk(uint64_t counter) {
  std::memcpy(chunk_.cv, key_, sizeof key_);
  chunk_.counter = counter;
  chunk_.buf_len = 0;
  chunk_.blocks_compressed = 0;
}

void Blake3::chunk_update(const uint8_t* p, size_t n) {
  while (n != 0) {
    // A full buffer is compressed only once more input shows it is not the chunk's last block.
    if (chunk_.buf_len == kBlockLen) {
      compress_bytes(chunk_.cv, chunk_.buf, chunk_.counter, kBlockLen,
                     chunk_.blocks_compressed == 0 ? kChunkStart : 0);
      ++chunk_.blocks_compressed;
      chunk_.buf_len = 0;
    }
    if (chunk_.buf_len == 0) {
      for (; n > kBlockLen; p += kBlockLen, n -= kBlockLen) {
        compress_bytes(chunk_.cv, p, chunk_.counter, kBlockLen, chunk_.blocks_compressed == 0 ? kChunkStart : 0);
        ++chunk_.blocks_compressed;
      }
    }
    const size_t take = std::min(kBlockLen - chunk_.buf_len, n);
    std::memcpy(chunk_.buf + chunk_.buf_len, p, take);
    chunk_.buf_len = static_cast<uint8_t>(chunk_.buf_len + take);
    p += take;
    n -= take;
  }
}

// Adds a finished chunk's CV. The number of trailing zero bits of the chunk count is the
// number of subtrees that the new chunk completes; each is merged into its parent here.
void Blake3::push_chunk_cv(const uint32_t cv[8], uint64_t total_chunks) {
  uint32_t merged[8];
  std::memcpy(merged, cv, sizeof merged);
  for (; (total_chunks & 1) == 0; total_chunks >>= 1)
    parent_output(key_, cv_stack_[--cv_stack_len_], merged).chaining_value(merged);
  check(cv_stack_len_ < kMaxDepth, "blake3 tree depth");
  std::memcpy(cv_stack_[cv_stack_len_++], merged, sizeof merged);
}

void Blake3::update(std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n != 0) {
    size_t chunk_len = chunk_.blocks_compressed * kBlockLen + chunk_.buf_len;
    if (chunk_len == kChunkLen) {
      // More input follows, so the full chunk is not the root.
      uint32_t cv[8];
      chunk_output(chunk_.cv, chunk_.buf, chunk_.buf_len, chunk_.blocks_compressed, chunk_.counter)
          .chaining_value(cv);
      push_chunk_cv(cv, chunk_.counter + 1);
      start_chunk(chunk_.counter + 1);
      chunk_len = 0;
    }
    if (chunk_len == 0) {
      for (; n > kChunkLen; p += kChunkLen, n -= kChunkLen) {
        uint32_t cv[8];
        hash_chunk(cv, key_, p, chunk_.counter);
        push_chunk_cv(cv, chunk_.counter + 1);
        start_chunk(chunk_.counter + 1);
      }
    }
    const size_t take = std::min(kChunkLen - chunk_len, n);
    chunk_update(p, take);
    p += take;
    n -= take;
  }
}

void Blake3::finalize(std::span<uint8_t> out) const {
  Output o = chunk_output(chunk_.cv, chunk_.buf, chunk_.buf_len, chunk_.blocks_compressed, chunk_.counter);
  for (size_t i = cv_stack_len_; i-- > 0;) {
    uint32_t right[8];
    o.chaining_value(right);
    o = parent_output(key_, cv_stack_[i], right);
  }
  o.root_bytes(out);
}

std::array<uint8_t, Blake3::kOutLen> Blake3::finalize() const {
  std::array<uint8_t, kOutLen> out;
  finalize(out);
  return out;
}

std::array<uint8_t, Blake3::kOutLen> blake3(std::span<const uint8_t> data) {
  Blake3 h;
  h.update(data);
  return h.finalize();
}

std::array<uint8_t, Blake3::kOutLen> blake3(std::string_view text) {
  return blake3(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace vorn
