// Tokens of the configuration YAML subset, each with the position where it starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::yaml {

enum class ScalarStyle : uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

enum class TokenKind : uint8_t {
  DocumentStart,  // "---"
  DocumentEnd,    // "..."
  MappingStart,   // "{" not followed by a second "{"
  MappingEnd,     // "}"
  SequenceStart,  // "["
  SequenceEnd,    // "]"
  MappingKey,     // "?"
  MappingValue,   // ":" where a token starts
  SequenceEntry,  // "-" followed by a blank, a line break or the end
  Scalar,         // style, text
  Null,           // a plain scalar "~", "null" or empty
  Comment,        // text after "#", trimmed
  Template,       // body between "{{" and the matching "}}"
  Newline,
  Indent,  // width: spaces count 1, tabs 2
  Eof,
};

// A tagged token: `style` and `text` belong to Scalar, `text` to Comment and Template,
// `width` to Indent; the other kinds carry nothing.
struct Token {
  TokenKind kind = TokenKind::Eof;
  ScalarStyle style = ScalarStyle::Plain;
  std::string text;
  size_t width = 0;
  // The blanks between the previous token on the line and this one (empty at a line start).
  // Not part of the token's identity: only templated values keep them.
  std::string blanks_before;

  static Token simple(TokenKind kind) { return Token{kind, ScalarStyle::Plain, {}, 0, {}}; }
  static Token scalar(ScalarStyle style, std::string text) {
    return Token{TokenKind::Scalar, style, std::move(text), 0, {}};
  }
  static Token with_text(TokenKind kind, std::string text) {
    return Token{kind, ScalarStyle::Plain, std::move(text), 0, {}};
  }
  static Token indent(size_t width) { return Token{TokenKind::Indent, ScalarStyle::Plain, {}, width, {}}; }

  bool is(TokenKind k) const { return kind == k; }
  bool is_block_scalar() const {
    return kind == TokenKind::Scalar && (style == ScalarStyle::Literal || style == ScalarStyle::Folded);
  }
  bool operator==(const Token& o) const {
    return kind == o.kind && style == o.style && text == o.text && width == o.width;
  }
};

// The debugging text used in "Unexpected token: {}": Scalar(Plain, "a"), Comment("x"),
// Indent(2), Eof, ...
std::string debug_text(const Token& token);
std::string_view kind_name(TokenKind kind);
std::string_view style_name(ScalarStyle style);

struct TokenSpan {
  Token token;
  size_t line = 0;    // from 1
  size_t column = 0;  // characters before the token in its line, from 0
  bool operator==(const TokenSpan&) const = default;
};

}  // namespace vorn::yaml
