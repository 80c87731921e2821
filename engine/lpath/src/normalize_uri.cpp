/*
 * Brings the different spellings of a repository URI down to one text. A pass trims white space,
 * strips a known scheme, trailing slashes and user information, lower-cases the host, turns the
 * SSH short form into host/path, and finally deals with ".git". The steps work on a shrinking view
 * of the input and depend on their order: the host can only be found once scheme and user are
 * gone. Since dropping one ".git" can expose another, a second function repeats the pass until the
 * text settles.
 */
#include "lpath/normalize_uri.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace vorn::lpath {
namespace {

// Decodes the code point that starts at `i`; returns 0 length for a byte that does not
// start a well-formed sequence (such bytes are never white space).
struct CodePoint {
  uint32_t cp;
  size_t len;
};

// The lead byte gives the length and its low bits: 0x7F >> len leaves 0x1F, 0x0F or 0x07. For
// example 0xC2 0x85 gives (0x02 << 6) | 0x05 = 0x85, which counts as white space.
CodePoint decode_at(std::string_view s, size_t i) {
  auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {0, 0};
  uint32_t cp = b0 & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

// The Unicode White_Space property.
bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// One forward scan: `begin` stays at s.size() until the first byte that is not white space, and
// `end` follows the last one. An undecodable byte counts as text of length 1, so it is kept and
// the scan still advances.
std::string_view trim_unicode(std::string_view s) {
  size_t begin = s.size();
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    CodePoint c = decode_at(s, i);
    size_t len = c.len == 0 ? 1 : c.len;
    if (c.len == 0 || !is_unicode_space(c.cp)) {
      if (begin == s.size()) begin = i;
      end = i + len;
    }
    i += len;
  }
  return begin >= end ? std::string_view{} : s.substr(begin, end - begin);
}

// `prefix` must be lower case, because only the bytes of `s` are folded.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

bool is_scheme_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

void append_lower(std::string& out, std::string_view s) {
  for (char c : s) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
}

}  // namespace

std::string normalize_dir_uri(std::string_view input) {
  const std::string_view trimmed = trim_unicode(input);
  std::string_view s = trimmed;

  static constexpr std::array<std::string_view, 5> kPrefixes = {"git+ssh://", "ssh://", "https://",
                                                                "http://", "git://"};
  bool matched = false;
  for (std::string_view p : kPrefixes) {
    if (starts_with_nocase(s, p)) {
      s.remove_prefix(p.size());
      matched = true;
      break;
    }
  }
  if (!matched) {
    // Another scheme (file://, s3://, ...) is left alone.
    size_t pos = s.find("://");
    if (pos != std::string_view::npos && pos > 0 &&
        std::all_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(pos), is_scheme_byte))
      return std::string(trimmed);
  }

  while (!s.empty() && s.back() == '/') s.remove_suffix(1);

  // User information: everything up to the last "@" before the first "/".
  size_t first_slash = s.find('/');
  // Only the first segment is searched, so an "@" later in the path stays: "h/a@b" is unchanged.
  std::string_view head = s.substr(0, first_slash);
  if (size_t at = head.rfind('@'); at != std::string_view::npos) {
    s.remove_prefix(at + 1);
    first_slash = s.find('/');
  }

  std::string_view host = s.substr(0, first_slash);
  std::string_view path = first_slash == std::string_view::npos ? std::string_view{} : s.substr(first_slash);

  std::string out;
  out.reserve(s.size());
  size_t colon = host.find(':');
  std::string_view after = colon == std::string_view::npos ? std::string_view{} : host.substr(colon + 1);
  // Digits after the colon are a port and stay, as in "host:22/x". Otherwise "h:m/r" becomes
  // "h/m/r", and a bare "host:" just loses its colon.
  bool is_port = !after.empty() && std::all_of(after.begin(), after.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (colon != std::string_view::npos && !is_port) {
    // SSH short form host:path.
    append_lower(out, host.substr(0, colon));
    if (!after.empty()) {
      out.push_back('/');
      out.append(after);
    }
  } else {
    append_lower(out, host);
  }
  out.append(path);

  // A URI that continues into the repository tree: "<repo>.git/<dir>" -> "<repo>.git:<dir>".
  if (size_t slash = out.find('/'); slash != std::string::npos && out.find(':', slash) == std::string::npos) {
    // Index g + 4 is the "/" after ".git": "h/o/r.git/sub" becomes "h/o/r.git:sub", and the step
    // below makes that "h/o/r:sub".
    if (size_t g = out.find(".git/"); g != std::string::npos) out[g + 4] = ':';
  }

  // Only the last ".git" is considered, and only at the end or before ":", so "r.github" stays
  // whole.
  if (size_t g = out.rfind(".git"); g != std::string::npos) {
    if (g + 4 == out.size() || out[g + 4] == ':') out.erase(g, 4);
  }
  return out;
}

std::string normalize_dir_uri_fixed(std::string_view text) {
  // Two or three passes are the most seen; the bound only keeps odd input from looping.
  constexpr int kMaxPasses = 16;
  std::string out = normalize_dir_uri(text);
  for (int i = 1; i < kMaxPasses; ++i) {
    // "host/r.git.git" gives "host/r.git", then "host/r", and a third pass confirms that nothing
    // changes.
    std::string next = normalize_dir_uri(out);
    if (next == out) break;
    out = std::move(next);
  }
  return out;
}

}  // namespace vorn::lpath
