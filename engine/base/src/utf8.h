// UTF-8 validation and lossy decoding.
//
// Lossy decoding replaces each maximal subpart of an ill-formed sequence with one U+FFFD:
// a maximal subpart is the longest prefix of a well-formed sequence that starts at the
// offending byte, or that byte alone when it cannot start one. This is the Unicode
// "substitution of maximal subparts" practice, so the number of replacement characters
// matches what other conforming decoders produce for the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vorn {

// Length of the longest valid UTF-8 prefix of `bytes` (== size when all of it is valid).
size_t utf8_valid_up_to(std::span<const uint8_t> bytes);

inline bool utf8_valid(std::span<const uint8_t> bytes) { return utf8_valid_up_to(bytes) == bytes.size(); }
inline bool utf8_valid(std::string_view text) {
  return utf8_valid({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// The text with every maximal invalid subpart replaced by U+FFFD.
std::string utf8_lossy(std::span<const uint8_t> bytes);
inline std::string utf8_lossy(std::string_view text) {
  return utf8_lossy({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// Appends the UTF-8 form of a Unicode scalar value (surrogates and values above
// U+10FFFF are appended as U+FFFD).
void utf8_append(std::string& out, char32_t cp);

// One decoding step: the scalar value at the start of `bytes` and the number of bytes it
// used. An invalid start yields U+FFFD and the length of its maximal subpart (at least 1).
// `bytes` must not be empty.
struct Utf8Step {
  char32_t cp;
  size_t len;
  bool valid;
};
Utf8Step utf8_next(std::span<const uint8_t> bytes);

}  // namespace vorn
