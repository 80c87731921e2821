/*
 * Creates, parses and prints UUIDs as 16 bytes held in text order, most significant first. The
 * integer halves and the hyphenated text are two views of those bytes, each with a conversion in
 * both directions. Formatting through fmt goes by way of to_string, so it yields the same text.
 */
#include "base/uuid.h"

#include <sys/random.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/error.h"
#include "base/fmt_util.h"
#include "base/hex.h"

namespace vorn {

namespace {

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes on
// until the buffer is full.
void fill_random(uint8_t* out, size_t len) {
  while (len > 0) {
    ssize_t n = getrandom(out, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("getrandom failed: no OS random source");
    }
    out += n;
    len -= static_cast<size_t>(n);
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Uuid Uuid::new_v4() {
  Bytes b;
  fill_random(b.data(), b.size());
  // Six bits are fixed here and on the next line, which leaves 122 random ones.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10xx
  return Uuid(b);
}

Uuid Uuid::from_u64_pair(uint64_t high, uint64_t low) {
  Bytes b;
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<uint8_t>(high >> (56 - 8 * i));
    b[8 + i] = static_cast<uint8_t>(low >> (56 - 8 * i));
  }
  return Uuid(b);
}

uint64_t Uuid::high_u64() const {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | bytes_[i];
  return v;
}

uint64_t Uuid::low_u64() const {
  uint64_t v = 0;
  for (int i = 8; i < 16; ++i) v = (v << 8) | bytes_[i];
  return v;
}

std::optional<Uuid> Uuid::try_parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Bytes b;
  size_t pos = 0;
  for (size_t i = 0; i < 16; ++i) {
    // These are the positions where a group starts after a hyphen. With 32 digits and four hyphens
    // the length check above keeps text[pos + 1] in range, and a hyphen anywhere else fails as a
    // digit.
    if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    const int hi = hex_value(text[pos]);
    const int lo = hex_value(text[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[i] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return Uuid(b);
}

Uuid Uuid::parse(std::string_view text) {
  if (auto u = try_parse(text)) return *u;
  throw IoError(IoErrorKind::InvalidInput, fmt::format("invalid UUID text {}", debug(text)));
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  const std::span<const uint8_t> b(bytes_);
  append_hex(out, b.subspan(0, 4));
  for (size_t at : {4, 6, 8}) {
    out += '-';
    append_hex(out, b.subspan(at, 2));
  }
  out += '-';
  append_hex(out, b.subspan(10, 6));
  return out;
}

}  // namespace vorn

// The inherited string_view formatter applies the parsed format options, so width and alignment
// work as for text.
fmt::format_context::iterator fmt::formatter<vorn::Uuid>::format(const vorn::Uuid& u, fmt::format_context& ctx) const {
  return fmt::formatter<std::string_view>::format(u.to_string(), ctx);
}
