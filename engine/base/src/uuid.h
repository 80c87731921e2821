// 128-bit UUIDs: random version 4 ones from the OS, and the canonical hyphenated text form.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace vorn {

class Uuid {
 public:
  using Bytes = std::array<uint8_t, 16>;

  // The nil UUID (all zero).
  constexpr Uuid() = default;
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // A random UUID (version 4, RFC 4122 variant) from the kernel's random source.
  static Uuid new_v4();

  // The halves read as big-endian numbers (first 8 bytes, last 8 bytes).
  static Uuid from_u64_pair(uint64_t high, uint64_t low);
  uint64_t high_u64() const;
  uint64_t low_u64() const;

  // Parses the hyphenated form (8-4-4-4-12 hexadecimal digits, either case).
  static std::optional<Uuid> try_parse(std::string_view text);
  // As try_parse; throws IoError (InvalidInput) "invalid UUID text {:?}" on failure.
  static Uuid parse(std::string_view text);

  // Hyphenated lower-case form, e.g. "67e55044-10b1-426f-9247-bb680e5fe0c8".
  std::string to_string() const;

  const Bytes& bytes() const { return bytes_; }
  bool is_nil() const { return bytes_ == Bytes{}; }
  // The version number in the high nibble of byte 6.
  uint8_t version() const { return bytes_[6] >> 4; }

  friend constexpr bool operator==(const Uuid&, const Uuid&) = default;
  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace vorn

template <>
struct std::hash<vorn::Uuid> {
  size_t operator()(const vorn::Uuid& u) const noexcept { return u.high_u64() ^ (u.low_u64() * 0x9E3779B97F4A7C15ull); }
};

template <>
struct fmt::formatter<vorn::Uuid> : fmt::formatter<std::string_view> {
  // Defined in uuid.cpp, where the string_view formatter's body is visible.
  fmt::format_context::iterator format(const vorn::Uuid& u, fmt::format_context& ctx) const;
};
