// Values of Python literals as the normalized text writes them: decoded string and bytes
// bodies, integers in decimal, floats in their shortest positional digits, identifiers in
// NFKC form (the interpreter's own identity of names).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn::py_source {

// A string prefix: the letters before the opening quote, case-insensitive.
struct StringPrefix {
  bool raw = false;
  bool bytes = false;
  bool format = false;    // f
  bool template_ = false; // t
  bool valid = true;      // only known letters, each once, allowed together
};
StringPrefix parse_prefix(std::string_view letters);
// The prefix letters of a literal's opening token (letters and quotes, e.g. `rb"""`).
std::string_view prefix_letters(std::string_view opening);

// Decodes the body of a literal (between its quotes) into `out`, as the interpreter does:
// newlines in any spelling become "\n", escapes are resolved unless `raw`, a bytes body
// yields one byte per code unit. `fstring_braces` turns "{{" and "}}" into single braces.
// Lone surrogates are kept as their three-byte form. Returns false for a body the
// interpreter rejects (bad \x, \u, \U or \N escapes, non-ASCII bytes).
bool decode_literal(std::string_view body, bool raw, bool bytes, bool fstring_braces, std::string& out);

// The value's decimal digits, whatever the literal's base and size (only a literal of more
// than 10,000 digits in base 2, 8 or 16 keeps its base). Nothing when the literal is not an
// integer.
std::optional<std::string> normalize_int(std::string_view literal);
// A float literal's shortest round-trip digits in positional notation with ".0" for
// integral values ("inf" when infinite); `imag_part` omits that ".0".
std::optional<std::string> normalize_float(std::string_view literal, bool imag_part = false);
// "0+<imag>j" for an imaginary literal such as "3j".
std::optional<std::string> normalize_imaginary(std::string_view literal);

// NFKC form of an identifier (ASCII unchanged); nothing when it is not valid UTF-8 or not an
// identifier after normalization.
std::optional<std::string> normalize_identifier(std::string_view name);

}  // namespace vorn::py_source
