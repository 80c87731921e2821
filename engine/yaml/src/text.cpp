/*
 * Classifies, trims and escapes UTF-8 text for the YAML library. Work that depends on what a
 * character is goes through char_at, which decodes the character at a byte position and gives its
 * length, so a multi-byte character is judged whole and malformed bytes still move the walk on.
 * Trimming returns views into the caller's text, while lower-casing and escaping build or extend a
 * string.
 */
#include "yaml/text.h"

#include <fmt/format.h>

namespace vorn::yaml::text {

bool is_whitespace(char32_t c) {
  if (c <= 0x7F) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// UTF-8 is decoded forwards, so the walk runs from the front and moves `end` past each character
// that is not whitespace: for "a b  " it becomes 1, then 3, and stays there. An invalid sequence
// counts as content. Whitespace alone gives an empty view.
std::string_view trim_end(std::string_view s) {
  size_t end = 0;
  for (size_t pos = 0; pos < s.size();) {
    const Utf8Step step = char_at(s, pos);
    pos += step.len;
    if (!step.valid || !is_whitespace(step.cp)) end = pos;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    const Utf8Step step = char_at(s, pos);
    if (step.valid && is_whitespace(step.cp)) {
      pos += step.len;
    } else {
      break;
    }
  }
  return trim_end(s.substr(pos));
}

bool ends_with_whitespace(std::string_view s) { return trim_end(s).size() != s.size(); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool needs_escape(char32_t c) {
  if (c < 0x20) return c != '\t' && c != '\n';
  return (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFFFE || c == 0xFFFF;
}

bool has_escaped_char(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    const Utf8Step step = char_at(s, pos);
    if (step.valid && needs_escape(step.cp)) return true;
    pos += step.len;
  }
  return false;
}

void append_double_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t pos = 0; pos < s.size();) {
    const Utf8Step step = char_at(s, pos);
    const std::string_view bytes = s.substr(pos, step.len);
    pos += step.len;
    if (!step.valid) {
      out += bytes;
      continue;
    }
    switch (step.cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case 0: out += "\\0"; continue;
      case 0x85: out += "\\N"; continue;
      case 0x2028: out += "\\L"; continue;
      case 0x2029: out += "\\P"; continue;
      default: break;
    }
    if (!needs_escape(step.cp)) {
      out += bytes;
    } else if (step.cp <= 0xFF) {
      out += fmt::format("\\x{:02X}", static_cast<uint32_t>(step.cp));
    } else {
      out += fmt::format("\\u{:04X}", static_cast<uint32_t>(step.cp));
    }
  }
  out += '"';
}

// `s` must not view `storage`, which is cleared before the copy. The result lasts no longer than
// the buffer it points into. A "\r" with no "\n" right after it stays.
std::string_view normalize_line_breaks(std::string_view s, std::string& storage) {
  if (s.find("\r\n") == std::string_view::npos) return s;
  storage.clear();
  storage.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    storage += s[i];
  }
  return storage;
}

size_t indent_width(std::string_view s, size_t line_start) {
  size_t width = 0;
  for (size_t i = line_start; i < s.size(); ++i) {
    if (s[i] == ' ') {
      width += 1;
    } else if (s[i] == '\t') {
      width += 2;
    } else {
      break;
    }
  }
  return width;
}

}  // namespace vorn::yaml::text
