// Character helpers of the YAML library that the base library does not offer: stepping over
// UTF-8 text by characters and Unicode whitespace.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace vorn::yaml::text {

// The character at byte `pos` of `s` (pos < s.size()); an invalid sequence is one character
// of the length of its maximal subpart, so malformed input still advances.
inline Utf8Step char_at(std::string_view s, size_t pos) {
  return utf8_next({reinterpret_cast<const uint8_t*>(s.data()) + pos, s.size() - pos});
}

// The Unicode White_Space property.
bool is_whitespace(char32_t c);

std::string_view trim_end(std::string_view s);
std::string_view trim(std::string_view s);
bool ends_with_whitespace(std::string_view s);

// ASCII lower case. Compared with the ASCII words of the library (true, yes, null, ...) it
// gives the same answer as full Unicode lowercasing: the only non-ASCII character whose
// lower case is ASCII is the Kelvin sign, and no such word contains a k.
std::string ascii_lower(std::string_view s);

// `s` with every "\r\n" turned into "\n" (a CRLF file reads as its LF twin): `s` itself
// when it has none, else a copy kept in `storage`.
std::string_view normalize_line_breaks(std::string_view s, std::string& storage);

// Characters a YAML file may not hold as they are: controls other than tab and line feed
// (a carriage return included), DEL, the C1 controls, the line and paragraph separators,
// U+FFFE and U+FFFF. Written only as escapes inside double quotes.
bool needs_escape(char32_t c);
// True when valid UTF-8 `s` holds a character that needs an escape.
bool has_escaped_char(std::string_view s);

// `s` in double quotes with every character that needs it escaped (\", \\, \t, \n, \r, \0,
// \N, \L, \P, else \xNN or \uNNNN), so that this reader and others read it back unchanged.
void append_double_quoted(std::string& out, std::string_view s);

// Width of the blanks at the start of the line beginning at byte `line_start`: a space
// counts 1 and a tab 2, as the tokenizer measures indentation.
size_t indent_width(std::string_view s, size_t line_start);

}  // namespace vorn::yaml::text
