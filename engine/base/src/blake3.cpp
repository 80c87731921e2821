// BLAKE3: the tree over the input, the portable compression function, and the choice of
// back end.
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
// whole chunks are hashed straight from the caller's buffer, many side by side (the SIMD
// back ends run 4, 8 or 16 chunks per pass), and each aligned power-of-two group of their CVs
// is reduced to its subtree's CV level by level, again many parents per pass.
#include "base/blake3.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "base/blake3_backend.h"
#include "base/blake3_lanes.h"
#include "base/error.h"

namespace vorn {

using namespace blake3_detail;

namespace {

// Chunks hashed per batch in update: their CVs (2 KiB) live on the stack.
constexpr size_t kMaxBatchChunks = 64;
constexpr uint8_t kBlocksPerChunk = kChunkLen / kBlockLen;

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

inline void store_cv(uint8_t out[32], const uint32_t cv[8]) {
  for (int i = 0; i < 8; ++i) store_le32(out + 4 * i, cv[i]);
}

// ---- portable back end ----

// Plain words as the lane type of the shared rounds.
struct Words {
  using V = uint32_t;
  static V add(V a, V b) { return a + b; }
  static V xor_(V a, V b) { return a ^ b; }
  static V rot16(V x) { return std::rotr(x, 16); }
  static V rot12(V x) { return std::rotr(x, 12); }
  static V rot8(V x) { return std::rotr(x, 8); }
  static V rot7(V x) { return std::rotr(x, 7); }
};

// Kept out of line on purpose: with the state in memory GCC folds the loads into the
// adds, which measured ~4% faster than the version with the whole compression inlined and
// the state spread over (too few) registers.
[[gnu::noinline]] void rounds(uint32_t v[16], const uint32_t m[16]) { seven_rounds<Words>(v, m); }

// The 16-word state after the 7 rounds, before the output feed-forward.
void compress_rounds(uint32_t v[16], const uint32_t cv[8], const uint8_t block[64], uint8_t block_len,
                     uint64_t counter, uint8_t flags) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
  for (int i = 0; i < 8; ++i) v[i] = cv[i];
  for (int i = 0; i < 4; ++i) v[8 + i] = kIv[i];
  v[12] = static_cast<uint32_t>(counter);
  v[13] = static_cast<uint32_t>(counter >> 32);
  v[14] = block_len;
  v[15] = flags;
  rounds(v, m);
}

void compress_in_place_portable(uint32_t cv[8], const uint8_t block[64], uint8_t block_len, uint64_t counter,
                                uint8_t flags) {
  uint32_t v[16];
  compress_rounds(v, cv, block, block_len, counter, flags);
  for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

void compress_xof_portable(const uint32_t cv[8], const uint8_t block[64], uint8_t block_len, uint64_t counter,
                           uint8_t flags, uint8_t out[64]) {
  uint32_t v[16];
  compress_rounds(v, cv, block, block_len, counter, flags);
  for (int i = 0; i < 8; ++i) {
    store_le32(out + 4 * i, v[i] ^ v[i + 8]);
    store_le32(out + 32 + 4 * i, v[i + 8] ^ cv[i]);
  }
}

void hash_many_portable(const uint8_t* const* inputs, size_t n, size_t blocks, const uint32_t key[8], uint64_t counter,
                        bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out) {
  for (size_t i = 0; i < n; ++i, out += 32) {
    uint32_t cv[8];
    std::memcpy(cv, key, sizeof cv);
    uint8_t block_flags = flags | flags_start;
    for (size_t b = 0; b < blocks; ++b) {
      if (b + 1 == blocks) block_flags |= flags_end;
      compress_in_place_portable(cv, inputs[i] + b * kBlockLen, kBlockLen, counter, block_flags);
      block_flags = flags;
    }
    store_cv(out, cv);
    if (increment_counter) ++counter;
  }
}

// ---- choice of back end ----

constexpr Blake3Backend kPortable = {"portable", compress_in_place_portable, compress_xof_portable,
                                     hash_many_portable};

#if defined(__x86_64__) || defined(__i386__)
constexpr bool kX86 = true;
constexpr Blake3Backend kSse41 = {"sse4.1", blake3_compress_in_place_sse41, blake3_compress_xof_sse41,
                                  blake3_hash_many_sse41};
// Single blocks (the tail of a chunk, parents, output) are a chain of dependent steps.
// On the AVX2 machines we run on, the scalar code's four independent G functions beat
// the SSE4.1 rows there (90 ns against 150 ns a block, measured): the AVX2 path keeps the
// portable code for them and gains only from running eight inputs at once.
constexpr Blake3Backend kAvx2 = {"avx2", compress_in_place_portable, compress_xof_portable, blake3_hash_many_avx2};
constexpr Blake3Backend kAvx512 = {"avx512", compress_in_place_portable, compress_xof_portable,
                                   blake3_hash_many_avx512};

bool cpu_has(blake3_backend::Path path) {
  __builtin_cpu_init();
  switch (path) {
    case blake3_backend::Path::portable: return true;
    case blake3_backend::Path::sse41: return __builtin_cpu_supports("sse4.1");
    case blake3_backend::Path::avx2: return __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("avx2");
    case blake3_backend::Path::avx512:
      return __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f");
  }
  return false;
}

const Blake3Backend* backend_of(blake3_backend::Path path) {
  switch (path) {
    case blake3_backend::Path::portable: return &kPortable;
    case blake3_backend::Path::sse41: return &kSse41;
    case blake3_backend::Path::avx2: return &kAvx2;
    case blake3_backend::Path::avx512: return &kAvx512;
  }
  return &kPortable;
}
#else
constexpr bool kX86 = false;
bool cpu_has(blake3_backend::Path path) { return path == blake3_backend::Path::portable; }
const Blake3Backend* backend_of(blake3_backend::Path) { return &kPortable; }
#endif

const Blake3Backend* best_backend() {
  using blake3_backend::Path;
  if (kX86) {
    for (Path p : {Path::avx512, Path::avx2, Path::sse41})
      if (cpu_has(p)) return backend_of(p);
  }
  return &kPortable;
}

std::atomic<const Blake3Backend*>& active_backend() {
  static std::atomic<const Blake3Backend*> active{best_backend()};
  return active;
}

// ---- tree nodes ----

// A node whose last compression has not run yet: as a non-root node it yields a CV, as
// the root it yields any number of output bytes.
struct Output {
  uint32_t cv[8];
  uint8_t block[kBlockLen];  // zero past block_len
  uint64_t counter;
  uint8_t block_len;
  uint8_t flags;

  void chaining_value(const Blake3Backend& be, uint8_t out[32]) const {
    uint32_t words[8];
    std::memcpy(words, cv, sizeof words);
    be.compress_in_place(words, block, block_len, counter, flags);
    store_cv(out, words);
  }

  void root_bytes(const Blake3Backend& be, std::span<uint8_t> out) const {
    uint8_t bytes[kBlockLen];
    for (uint64_t out_counter = 0; !out.empty(); ++out_counter) {
      const size_t take = std::min(out.size(), sizeof bytes);
      if (take == sizeof bytes) {
        be.compress_xof(cv, block, block_len, out_counter, flags | kRoot, out.data());
      } else {
        be.compress_xof(cv, block, block_len, out_counter, flags | kRoot, bytes);
        std::memcpy(out.data(), bytes, take);
      }
      out = out.subspan(take);
    }
  }
};

Output parent_output(const uint32_t key[8], const uint8_t left[32], const uint8_t right[32]) {
  Output o;
  std::memcpy(o.cv, key, sizeof o.cv);
  std::memcpy(o.block, left, 32);
  std::memcpy(o.block + 32, right, 32);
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
  std::memset(o.block, 0, sizeof o.block);
  std::memcpy(o.block, buf, buf_len);
  o.counter = counter;
  o.block_len = buf_len;
  o.flags = (blocks_compressed == 0 ? kChunkStart : 0) | kChunkEnd;
  return o;
}

// Reduces n = 2^k CVs (32 bytes each, in tree order) to the CV of their subtree, one tree
// level per hash_many call: pair i of a level is the 64-byte parent block at offset 64 i.
void reduce_subtree(const Blake3Backend& be, const uint32_t key[8], uint8_t* cvs, size_t n, uint8_t out[32]) {
  uint8_t next[kMaxBatchChunks / 2 * 32];
  const uint8_t* parents[kMaxBatchChunks / 2];
  for (; n > 1; n /= 2) {
    for (size_t i = 0; i < n / 2; ++i) parents[i] = cvs + 64 * i;
    be.hash_many(parents, n / 2, 1, key, 0, false, kParent, 0, 0, next);
    std::memcpy(cvs, next, n / 2 * 32);
  }
  std::memcpy(out, cvs, 32);
}

}  // namespace

namespace blake3_backend {

bool supported(Path path) { return cpu_has(path); }

bool force(Path path) {
  if (!cpu_has(path)) return false;
  active_backend().store(backend_of(path));
  return true;
}

void reset() { active_backend().store(best_backend()); }

const Blake3Backend& active() { return *active_backend().load(std::memory_order_relaxed); }

}  // namespace blake3_backend

Blake3::Blake3() : backend_(&blake3_backend::active()) {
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
      backend_->compress_in_place(chunk_.cv, chunk_.buf, kBlockLen, chunk_.counter,
                                  chunk_.blocks_compressed == 0 ? kChunkStart : 0);
      ++chunk_.blocks_compressed;
      chunk_.buf_len = 0;
    }
    if (chunk_.buf_len == 0) {
      for (; n > kBlockLen; p += kBlockLen, n -= kBlockLen) {
        backend_->compress_in_place(chunk_.cv, p, kBlockLen, chunk_.counter,
                                    chunk_.blocks_compressed == 0 ? kChunkStart : 0);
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

// Adds the CV of a finished subtree that ends at chunk count `total_chunks`, a multiple of
// its size 2^level. Each further trailing zero bit of the count in units of that size is a
// subtree the new one completes; it is merged into its parent here. None of these merges
// is the root: update always leaves input for the chunk in progress.
void Blake3::push_cv(const uint8_t cv[32], uint64_t total_chunks, int level) {
  uint8_t merged[32];
  std::memcpy(merged, cv, sizeof merged);
  for (uint64_t units = total_chunks >> level; (units & 1) == 0; units >>= 1)
    parent_output(key_, cv_stack_[--cv_stack_len_], merged).chaining_value(*backend_, merged);
  check(cv_stack_len_ < kMaxDepth, "blake3 tree depth");
  std::memcpy(cv_stack_[cv_stack_len_++], merged, sizeof merged);
}

// Hashes n whole chunks starting at the chunk in progress, which must be empty. The first
// n - 1 (or all n) are pushed as aligned power-of-two subtrees. With `keep_last` the last
// one is the input's last chunk so far and becomes the chunk in progress, finished: its
// CV is final because it is not the first chunk and so never the root.
void Blake3::hash_chunks(const uint8_t* p, size_t n, bool keep_last) {
  uint8_t cvs[kMaxBatchChunks * 32];
  const uint8_t* inputs[kMaxBatchChunks] = {};
  for (size_t i = 0; i < n; ++i) inputs[i] = p + i * kChunkLen;
  backend_->hash_many(inputs, n, kChunkLen / kBlockLen, key_, chunk_.counter, true, 0, kChunkStart, kChunkEnd, cvs);
  const size_t pushed = keep_last ? n - 1 : n;
  uint64_t counter = chunk_.counter;
  for (size_t done = 0; done < pushed;) {
    // The largest subtree that starts at `counter` (aligned) and fits in what is left.
    int level = std::bit_width(pushed - done) - 1;
    if (counter != 0) level = std::min(level, std::countr_zero(counter));
    const size_t size = size_t{1} << level;
    uint8_t subtree_cv[32];
    reduce_subtree(*backend_, key_, cvs + done * 32, size, subtree_cv);
    counter += size;
    done += size;
    push_cv(subtree_cv, counter, level);
  }
  start_chunk(counter);
  if (keep_last) {
    check(counter != 0, "blake3 kept chunk is the first");
    for (int i = 0; i < 8; ++i) chunk_.cv[i] = load_le32(cvs + pushed * 32 + 4 * i);
    chunk_.blocks_compressed = kBlocksPerChunk;
  }
}

// The CV of the chunk in progress as a non-root node.
void Blake3::chunk_cv(uint8_t out[32]) const {
  if (chunk_.blocks_compressed == kBlocksPerChunk) {
    store_cv(out, chunk_.cv);
  } else {
    chunk_output(chunk_.cv, chunk_.buf, chunk_.buf_len, chunk_.blocks_compressed, chunk_.counter)
        .chaining_value(*backend_, out);
  }
}

void Blake3::update(std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n != 0) {
    size_t chunk_len = chunk_.blocks_compressed * kBlockLen + chunk_.buf_len;
    if (chunk_len == kChunkLen) {
      // More input follows, so the full chunk is not the root.
      uint8_t cv[32];
      chunk_cv(cv);
      push_cv(cv, chunk_.counter + 1, 0);
      start_chunk(chunk_.counter + 1);
      chunk_len = 0;
    }
    if (chunk_len == 0 && n > kChunkLen) {
      // Whole chunks while at least one more byte follows them; and the last chunk too when
      // the input ends on a chunk boundary within the batch (it is not the first chunk).
      const size_t whole = std::min((n - 1) / kChunkLen, kMaxBatchChunks);
      const bool keep_last = whole < kMaxBatchChunks && n == (whole + 1) * kChunkLen;
      const size_t taken = whole + (keep_last ? 1 : 0);
      hash_chunks(p, taken, keep_last);
      p += taken * kChunkLen;
      n -= taken * kChunkLen;
      continue;
    }
    const size_t take = std::min(kChunkLen - chunk_len, n);
    chunk_update(p, take);
    p += take;
    n -= take;
  }
}

void Blake3::finalize(std::span<uint8_t> out) const {
  size_t i = cv_stack_len_;
  Output o;
  if (chunk_.blocks_compressed == kBlocksPerChunk) {
    // A finished chunk is never the first, so a left sibling is on the stack.
    check(i != 0, "blake3 finished chunk without a left sibling");
    uint8_t right[32];
    store_cv(right, chunk_.cv);
    o = parent_output(key_, cv_stack_[--i], right);
  } else {
    o = chunk_output(chunk_.cv, chunk_.buf, chunk_.buf_len, chunk_.blocks_compressed, chunk_.counter);
  }
  while (i-- > 0) {
    uint8_t right[32];
    o.chaining_value(*backend_, right);
    o = parent_output(key_, cv_stack_[i], right);
  }
  o.root_bytes(*backend_, out);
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
