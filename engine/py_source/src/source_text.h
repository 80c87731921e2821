// A Python source file's text as the interpreter reads it: decoded to UTF-8 as its encoding
// declaration says (a `coding` comment on the first or second line). The analysis runs over
// this text, so that the same bytes under two declarations are two different modules, and
// offsets count UTF-8 bytes, as the interpreter's columns do.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn::py_source {

// The encoding a declaration names, in the interpreter's normal form ("utf-8",
// "iso-8859-1", else lowercase as written); nothing without a declaration.
std::optional<std::string> declared_encoding(std::string_view raw);

// The text when it differs from the bytes, else nothing: bytes that already are the text
// (no declaration of another encoding, or only ASCII under it) and bytes the declared
// encoding does not decode are left as they are.
std::optional<std::string> decode_source(std::string_view raw);

}  // namespace vorn::py_source
