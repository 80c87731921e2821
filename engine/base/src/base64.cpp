/*
 * Converts bytes to Base64 text and back. The encoder packs three bytes into a 24-bit word and
 * emits it as four 6-bit symbols; the decoder reverses this through lookup tables built at compile
 * time from the same alphabets. Both take the alphabet and padding rule from the config, and bad
 * input leaves the decoder through one helper that throws.
 */
#include "base/base64.h"

#include <array>

#include "base/error.h"

namespace vorn {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kInvalid = 0xFF;

// Inverts an alphabet: indexed by character, it yields the 6-bit value. Values stop at 63, so
// kInvalid cannot clash with one.
constexpr std::array<uint8_t, 256> make_decode_table(std::string_view alphabet) {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return table;
}

constexpr auto kStandardTable = make_decode_table(kStandard);
constexpr auto kUrlSafeTable = make_decode_table(kUrlSafe);

[[noreturn]] void fail(std::string message) { throw IoError(IoErrorKind::InvalidData, std::move(message)); }

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes, Base64Config config) {
  const std::string_view alphabet = config.url_safe ? kUrlSafe : kStandard;
  const size_t full = bytes.size() / 3;
  const size_t rest = bytes.size() % 3;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const uint8_t* p = bytes.data();
  for (size_t i = 0; i < full; ++i, p += 3) {
    const uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (rest != 0) {
    // The absent bytes count as zero, which leaves the spare bits of the last symbol zero, as the
    // decoder demands. The single byte 0x4D gives v = 0x4D0000, symbols 19 and 16, hence "TQ==".
    const uint32_t v = (uint32_t{p[0]} << 16) | (rest == 2 ? uint32_t{p[1]} << 8 : 0);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (config.padded) out.append(3 - rest, '=');
  }
  return out;
}

std::vector<uint8_t> base64_decode(std::string_view text, Base64Config config) {
  const auto& table = config.url_safe ? kUrlSafeTable : kStandardTable;
  size_t data_len = text.size();
  if (config.padded) {
    if (text.size() % 4 != 0) fail("invalid Base64 length");
    size_t pad = 0;
    while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    data_len -= pad;
    // One "=" completes three symbols, two complete two; anything else is not padding.
    if (pad > 2 || (pad != 0 && data_len % 4 != 4 - pad)) fail("invalid Base64 padding");
  }
  // A lone leftover symbol carries 6 bits, too few for a byte. Only unpadded input can get here
  // with one.
  if (data_len % 4 == 1) fail("invalid Base64 length");

  std::vector<uint8_t> out;
  out.reserve(data_len / 4 * 3 + 2);
  uint32_t acc = 0;
  size_t n = 0;
  for (size_t i = 0; i < data_len; ++i) {
    // Unsigned, so that characters from 0x80 up index the table correctly.
    const uint8_t c = static_cast<uint8_t>(text[i]);
    const uint8_t v = table[c];
    if (v == kInvalid) {
      if (c == '=') fail("invalid Base64 padding");
      fail(fmt::format("invalid Base64 symbol {:#04x} at offset {}", c, i));
    }
    acc = (acc << 6) | v;
    if (++n == 4) {
      out.push_back(static_cast<uint8_t>(acc >> 16));
      out.push_back(static_cast<uint8_t>(acc >> 8));
      out.push_back(static_cast<uint8_t>(acc));
      acc = 0;
      n = 0;
    }
  }
  if (n == 2) {
    // Two symbols hold 12 bits, 8 of them data. "TQ" gives 0x4D0 and decodes to 0x4D; "TR" gives
    // 0x4D1 and is rejected.
    if (acc & 0x0F) fail("invalid Base64 trailing bits");
    out.push_back(static_cast<uint8_t>(acc >> 4));
  } else if (n == 3) {
    // Three symbols hold 18 bits: two bytes and two spare bits.
    if (acc & 0x03) fail("invalid Base64 trailing bits");
    out.push_back(static_cast<uint8_t>(acc >> 10));
    out.push_back(static_cast<uint8_t>(acc >> 2));
  }
  return out;
}

}  // namespace vorn
