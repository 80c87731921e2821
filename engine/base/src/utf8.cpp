#include "base/utf8.h"

#include <cstring>

namespace vorn {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Skips the ASCII run at the start of [p, end), eight bytes at a time.
const uint8_t* skip_ascii(const uint8_t* p, const uint8_t* end) {
  while (end - p >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    if (word & 0x8080808080808080ull) break;
    p += 8;
  }
  while (p < end && *p < 0x80) ++p;
  return p;
}

}  // namespace

Utf8Step utf8_next(std::span<const uint8_t> bytes) {
  const uint8_t c = bytes[0];
  if (c < 0x80) return {c, 1, true};
  // Well-formed sequences (Unicode table 3-7): the lead byte fixes the length and the
  // allowed range of the first continuation byte; later ones are always 80..BF.
  size_t need;
  uint8_t lo = 0x80;
  uint8_t hi = 0xBF;
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;        // no overlong forms
    else if (c == 0xED) hi = 0x9F;   // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;        // no overlong forms
    else if (c == 0xF4) hi = 0x8F;   // nothing above U+10FFFF
  } else {
    return {kReplacement, 1, false};
  }
  for (size_t i = 1; i <= need; ++i) {
    if (i >= bytes.size() || bytes[i] < lo || bytes[i] > hi) return {kReplacement, i, false};
    cp = (cp << 6) | (bytes[i] & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, need + 1, true};
}

size_t utf8_valid_up_to(std::span<const uint8_t> bytes) {
  const uint8_t* const begin = bytes.data();
  const uint8_t* const end = begin + bytes.size();
  const uint8_t* p = begin;
  while (true) {
    p = skip_ascii(p, end);
    if (p == end) return bytes.size();
    Utf8Step step = utf8_next({p, static_cast<size_t>(end - p)});
    if (!step.valid) return static_cast<size_t>(p - begin);
    p += step.len;
  }
}

std::string utf8_lossy(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  const uint8_t* const end = bytes.data() + bytes.size();
  const uint8_t* p = bytes.data();
  while (p < end) {
    const uint8_t* run = p;
    p = skip_ascii(p, end);
    // Copy whole valid stretches at once, decoding only at the first invalid byte.
    while (p < end) {
      Utf8Step step = utf8_next({p, static_cast<size_t>(end - p)});
      if (!step.valid) break;
      p += step.len;
      p = skip_ascii(p, end);
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p < end) {
      Utf8Step step = utf8_next({p, static_cast<size_t>(end - p)});
      utf8_append(out, kReplacement);
      p += step.len;
    }
  }
  return out;
}

void utf8_append(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace vorn
