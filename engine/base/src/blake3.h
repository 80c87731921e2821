// BLAKE3 hash (unkeyed mode), incremental over any input length, with extendable output.
// Module and environment identities and the dependency digest take the first 16 bytes of it;
// role secrets take the full 32.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vorn {

struct Blake3Backend;

class Blake3 {
 public:
  static constexpr size_t kOutLen = 32;

  Blake3();

  void update(std::span<const uint8_t> data);
  void update(std::string_view text) {
    update(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }

  // Writes out.size() bytes of output; the first 32 are the digest, longer outputs extend
  // it. The hasher stays usable: more input may follow and finalize again.
  void finalize(std::span<uint8_t> out) const;
  std::array<uint8_t, kOutLen> finalize() const;

 private:
  // Input of the chunk being filled (at most 1024 bytes): whole blocks already compressed
  // into `cv`, the rest waiting in `buf`. All 16 blocks compressed means `cv` is the
  // chunk's final CV (a whole chunk hashed with the ones before it).
  struct ChunkState {
    uint32_t cv[8];
    uint64_t counter = 0;  // index of this chunk in the input
    uint8_t buf[64] = {};
    uint8_t buf_len = 0;
    uint8_t blocks_compressed = 0;
  };

  void chunk_update(const uint8_t* p, size_t n);
  void hash_chunks(const uint8_t* p, size_t n, bool keep_last);
  void chunk_cv(uint8_t out[32]) const;
  void push_cv(const uint8_t cv[32], uint64_t total_chunks, int level);
  void start_chunk(uint64_t counter);

  // Chaining values of completed subtrees, largest first; entry i covers 2^k chunks where
  // k is the position of the i-th set bit of the chunk count, from the top. 2^54 chunks
  // of 1 KiB exceed any 64-bit length, so 54 entries suffice.
  static constexpr size_t kMaxDepth = 54;
  const Blake3Backend* backend_;  // the compression code chosen for this CPU
  uint32_t key_[8];
  ChunkState chunk_;
  uint8_t cv_stack_len_ = 0;
  uint8_t cv_stack_[kMaxDepth][32];
};

std::array<uint8_t, Blake3::kOutLen> blake3(std::span<const uint8_t> data);
std::array<uint8_t, Blake3::kOutLen> blake3(std::string_view text);

}  // namespace vorn
