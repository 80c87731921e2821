/*
 * Computes a 128-bit hash along a path chosen by input length. cityhash128 takes two seed words
 * from the input itself, or from constants below 8 bytes, and passes what is left to with_seed.
 * That hands anything under 128 bytes to city_murmur and mixes longer input in 128-byte rounds.
 * The constants, rotations and order of updates all shape the value, so reordering steps breaks
 * agreement with checksums made elsewhere.
 */
#include "db/cityhash.h"

#include <cstring>
#include <tuple>

namespace vorn::db {

namespace {

constexpr uint64_t kK0 = 0xC3A5C85C97CB3127ull;
constexpr uint64_t kK1 = 0xB492B66FBE98F273ull;
constexpr uint64_t kK2 = 0x9AE16A3B2F90404Full;
constexpr uint64_t kK3 = 0xC949D7C7509E6557ull;
constexpr uint64_t kMul = 0x9DDFEA08EB382D69ull;

// memcpy allows loads from unaligned addresses.
inline uint64_t f64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // little-endian hosts only (x86-64, aarch64)
}
inline uint64_t f32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
// A shift by 64 is undefined, hence the separate case for 0.
inline uint64_t rot(uint64_t v, int s) { return s == 0 ? v : (v >> s) | (v << (64 - s)); }
inline uint64_t shift_mix(uint64_t v) { return v ^ (v >> 47); }

inline uint64_t len16(uint64_t lo, uint64_t hi) {
  uint64_t a = (lo ^ hi) * kMul;
  a ^= a >> 47;
  uint64_t b = (hi ^ a) * kMul;
  b ^= b >> 47;
  return b * kMul;
}

// Two loads, from the front and the back, overlap to cover the input without reading past it: n =
// 10 loads bytes 0-7 and 2-9.
uint64_t len0to16(const uint8_t* s, size_t n) {
  if (n > 8) {
    uint64_t a = f64(s), b = f64(s + n - 8);
    return len16(a, rot(b + n, static_cast<int>(n))) ^ b;
  }
  if (n >= 4) {
    uint64_t a = f32(s);
    return len16(n + (a << 3), f32(s + n - 4));
  }
  if (n > 0) {
    // Short inputs repeat bytes: n = 1 reads s[0] three times, n = 2 reads s[0], s[1], s[1].
    uint8_t a = s[0], b = s[n >> 1], c = s[n - 1];
    uint32_t y = static_cast<uint32_t>(a) + (static_cast<uint32_t>(b) << 8);
    uint32_t z = static_cast<uint32_t>(n) + (static_cast<uint32_t>(c) << 2);
    return shift_mix(y * kK2 ^ z * kK3) * kK2;
  }
  return kK2;
}

inline std::pair<uint64_t, uint64_t> weak32(uint64_t w, uint64_t x, uint64_t y, uint64_t z, uint64_t a, uint64_t b) {
  a += w;
  b = rot(b + a + z, 21);
  uint64_t c = a;
  a += x;
  a += y;
  b += rot(a, 44);
  return {a + z, b + c};
}
inline std::pair<uint64_t, uint64_t> weak32s(const uint8_t* p, uint64_t a, uint64_t b) {
  return weak32(f64(p), f64(p + 8), f64(p + 16), f64(p + 24), a, b);
}

std::pair<uint64_t, uint64_t> city_murmur(const uint8_t* s, size_t n, uint64_t lo, uint64_t hi) {
  uint64_t a = lo, b = hi, c = 0, d = 0;
  // Signed, so that n below 16 goes negative instead of wrapping.
  ptrdiff_t rest = static_cast<ptrdiff_t>(n) - 16;
  if (rest <= 0) {
    a = shift_mix(a * kK1) * kK1;
    c = b * kK1 + len0to16(s, n);
    d = shift_mix(a + (n >= 8 ? f64(s) : c));
  } else {
    c = len16(f64(s + n - 8) + kK1, a);
    d = len16(b + n, c + f64(s + n - 16));
    a += d;
    const uint8_t* p = s;
    // The last 16 bytes are already mixed in above, so whole steps suffice: n = 20 runs once, over
    // bytes 0-15.
    do {
      a ^= shift_mix(f64(p) * kK1) * kK1;
      a *= kK1;
      b ^= a;
      c ^= shift_mix(f64(p + 8) * kK1) * kK1;
      c *= kK1;
      d ^= c;
      p += 16;
      rest -= 16;
    } while (rest > 0);
  }
  a = len16(a, c);
  b = len16(d, b);
  return {a ^ b, len16(b, a)};
}

std::pair<uint64_t, uint64_t> with_seed(const uint8_t* s, size_t n, uint64_t lo, uint64_t hi) {
  if (n < 128) return city_murmur(s, n, lo, hi);
  uint64_t x = lo, y = hi, z = n * kK1;
  uint64_t v0 = rot(y ^ kK1, 49) * kK1 + f64(s);
  uint64_t v1 = rot(v0, 42) * kK1 + f64(s + 8);
  uint64_t w0 = rot(y + z, 35) * kK1 + x;
  uint64_t w1 = rot(x + f64(s + 88), 53) * kK1;
  const uint8_t* p = s;
  do {
    for (int i = 0; i < 2; ++i) {
      x = rot(x + y + v0 + f64(p + 16), 37) * kK1;
      y = rot(y + v1 + f64(p + 48), 42) * kK1;
      x ^= w1;
      y ^= v0;
      z = rot(z ^ w0, 33);
      std::tie(v0, v1) = weak32s(p, v1 * kK1, x + w0);
      std::tie(w0, w1) = weak32s(p + 32, z + w1, y);
      std::swap(z, x);
      p += 64;
    }
    n -= 128;
  } while (n >= 128);
  y += rot(w0, 37) * kK0 + z;
  x += rot(v0 + z, 49) * kK0;
  // The tail is taken from its end in 32-byte steps. With n = 40 the second step starts at p - 24,
  // inside the block already consumed.
  for (size_t done = 0; done < n;) {
    done += 32;
    y = rot(y - x, 42) * kK0 + v1;
    w0 += f64(p + n - done + 16);
    x = rot(x, 49) * kK0 + w0;
    w0 += v0;
    std::tie(v0, v1) = weak32s(p + n - done, v0, v1);
  }
  x = len16(x, v0);
  y = len16(y, w0);
  return {len16(x + v1, w1) + y, len16(x + w1, y + v1)};
}

}  // namespace

std::pair<uint64_t, uint64_t> cityhash128(const void* data, size_t n) {
  const auto* s = static_cast<const uint8_t*>(data);
  if (n >= 16) return with_seed(s + 16, n - 16, f64(s) ^ kK3, f64(s + 8));
  // For 8 to 15 bytes the two seeds cover the whole input, so length 0 is passed on.
  if (n >= 8) return with_seed(s, 0, f64(s) ^ (n * kK0), f64(s + n - 8) ^ kK1);
  return with_seed(s, n, kK0, kK1);
}

}  // namespace vorn::db
