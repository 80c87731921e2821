// Helpers for unsigned 128-bit integers: halves, the 16-byte little-endian form in which
// digests are stored and hashed, and the fixed-width hex text used in messages.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace vorn {

// GCC's -Wpedantic flags every spelling of __int128; the marker silences it once here.
__extension__ typedef unsigned __int128 u128;

constexpr uint64_t u128_lo(u128 v) { return static_cast<uint64_t>(v); }
constexpr uint64_t u128_hi(u128 v) { return static_cast<uint64_t>(v >> 64); }
constexpr u128 u128_from_halves(uint64_t hi, uint64_t lo) { return (static_cast<u128>(hi) << 64) | lo; }

// Least significant byte first.
constexpr std::array<uint8_t, 16> u128_to_le_bytes(u128 v) {
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}

constexpr u128 u128_from_le_bytes(std::span<const uint8_t, 16> bytes) {
  u128 v = 0;
  for (size_t i = 16; i-- > 0;) v = (v << 8) | bytes[i];
  return v;
}

// 32 lowercase hex digits, most significant first, zero-padded.
std::string u128_to_hex(u128 v);

}  // namespace vorn
