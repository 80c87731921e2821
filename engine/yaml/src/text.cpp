#include "yaml/text.h"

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
