// SipHash: SipHash-1-3 (64-bit) keys the stable maps; SipHash-2-4 with 128-bit output gives
// code units their content hash. The key defaults to zero, as every caller in the engine uses.
//
// The incremental hashers give exactly the one-shot result over the concatenated input,
// however the input is split. The 128-bit result is the reference algorithm's 16 output
// bytes read as a little-endian integer.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "base/u128.h"

namespace vorn {

struct SipKey {
  uint64_t k0 = 0, k1 = 0;
};

namespace detail {

inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// Streaming state of SipHash-c-d; `Wide` selects the 128-bit output variant (which also
// changes the initial state and the finalisation constant).
template <int C, int D, bool Wide>
class SipCore {
 public:
  explicit SipCore(SipKey key)
      : v0_(key.k0 ^ 0x736f6d6570736575ULL),
        v1_(key.k1 ^ 0x646f72616e646f6dULL ^ (Wide ? 0xee : 0)),
        v2_(key.k0 ^ 0x6c7967656e657261ULL),
        v3_(key.k1 ^ 0x7465646279746573ULL) {}

  void write(const uint8_t* p, size_t n) {
    len_ += n;
    if (ntail_ != 0) {
      while (ntail_ < 8 && n != 0) {
        tail_ |= uint64_t{*p++} << (8 * ntail_++);
        --n;
      }
      if (ntail_ < 8) return;
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
    for (; n >= 8; p += 8, n -= 8) compress(load_le64(p));
    for (size_t i = 0; i < n; ++i) tail_ |= uint64_t{p[i]} << (8 * i);
    ntail_ = static_cast<uint8_t>(n);
  }

  void write_u8(uint8_t b) {
    ++len_;
    tail_ |= uint64_t{b} << (8 * ntail_);
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }

  void write_u64_le(uint64_t w) {
    len_ += 8;
    if (ntail_ == 0) {
      compress(w);
      return;
    }
    // The word straddles the pending bytes: its low part completes them, the rest stays.
    const unsigned shift = 8u * ntail_;
    compress(tail_ | (w << shift));
    tail_ = w >> (64 - shift);
  }

  uint64_t finish64() const requires(!Wide) {
    uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    finish_rounds(v0, v1, v2, v3, 0xff);
    return v0 ^ v1 ^ v2 ^ v3;
  }

  u128 finish128() const requires Wide {
    uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    finish_rounds(v0, v1, v2, v3, 0xee);
    const uint64_t lo = v0 ^ v1 ^ v2 ^ v3;
    v1 ^= 0xdd;
    for (int i = 0; i < D; ++i) round(v0, v1, v2, v3);
    return u128_from_halves(v0 ^ v1 ^ v2 ^ v3, lo);
  }

 private:
  static inline void round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(uint64_t m) {
    v3_ ^= m;
    for (int i = 0; i < C; ++i) round(v0_, v1_, v2_, v3_);
    v0_ ^= m;
  }

  // Absorbs the last block (pending bytes and the length's low byte) and runs the first
  // D finalisation rounds.
  void finish_rounds(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3, uint64_t fin) const {
    const uint64_t b = (static_cast<uint64_t>(len_) << 56) | tail_;
    v3 ^= b;
    for (int i = 0; i < C; ++i) round(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= fin;
    for (int i = 0; i < D; ++i) round(v0, v1, v2, v3);
  }

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;  // pending input bytes (fewer than 8), first byte lowest
  uint64_t len_ = 0;   // only the low byte enters the hash
  uint8_t ntail_ = 0;
};

}  // namespace detail

// The three hashers share one interface; they differ only in rounds and output width.
template <int C, int D, bool Wide>
class SipHasher {
 public:
  explicit SipHasher(SipKey key = {}) : core_(key) {}

  void write(std::span<const uint8_t> data) { core_.write(data.data(), data.size()); }
  void write(std::string_view text) {
    core_.write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  void write_u8(uint8_t b) { core_.write_u8(b); }
  void write_u64_le(uint64_t v) { core_.write_u64_le(v); }
  void write_u128_le(u128 v) {
    core_.write_u64_le(u128_lo(v));
    core_.write_u64_le(u128_hi(v));
  }

  // The hasher stays usable: more input may follow and finish again.
  uint64_t finish() const requires(!Wide) { return core_.finish64(); }
  u128 finish128() const requires Wide { return core_.finish128(); }

 private:
  detail::SipCore<C, D, Wide> core_;
};

// Classes rather than aliases so that they can be forward-declared.
class SipHasher13 : public SipHasher<1, 3, false> {
 public:
  using SipHasher::SipHasher;
};
class SipHasher24 : public SipHasher<2, 4, false> {
 public:
  using SipHasher::SipHasher;
};
class SipHasher24_128 : public SipHasher<2, 4, true> {
 public:
  using SipHasher::SipHasher;
};

uint64_t siphash13(std::span<const uint8_t> data, SipKey key = {});
uint64_t siphash24(std::span<const uint8_t> data, SipKey key = {});
u128 siphash24_128(std::span<const uint8_t> data, SipKey key = {});

uint64_t siphash13(std::string_view text, SipKey key = {});
uint64_t siphash24(std::string_view text, SipKey key = {});
u128 siphash24_128(std::string_view text, SipKey key = {});

}  // namespace vorn
