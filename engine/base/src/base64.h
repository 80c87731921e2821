// Base64 (RFC 4648) in the standard and URL-safe alphabets, with or without padding.
//
// Decoding is strict: only the configured alphabet, padding exactly as configured (required
// and canonical when padded, absent when not), and unused bits of the last symbol zero, so
// each byte string has exactly one accepted text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

struct Base64Config {
  bool url_safe = false;  // "-_" instead of "+/" for the last two symbols
  bool padded = true;     // "=" up to a multiple of four characters
};

inline constexpr Base64Config kBase64Standard{false, true};
inline constexpr Base64Config kBase64StandardNoPad{false, false};
inline constexpr Base64Config kBase64UrlSafe{true, true};
inline constexpr Base64Config kBase64UrlSafeNoPad{true, false};

std::string base64_encode(std::span<const uint8_t> bytes, Base64Config config = kBase64Standard);
inline std::string base64_encode(std::string_view bytes, Base64Config config = kBase64Standard) {
  return base64_encode({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, config);
}

// Throws IoError (InvalidData) naming the first fault: "invalid Base64 length",
// "invalid Base64 symbol {:#04x} at offset {}", "invalid Base64 padding" or
// "invalid Base64 trailing bits".
std::vector<uint8_t> base64_decode(std::string_view text, Base64Config config = kBase64Standard);

}  // namespace vorn
