// The tokenizer of the configuration YAML subset: one pass over the text into a flat token
// list with positions, line structure made explicit as Newline and Indent tokens.
//
// It is not a general YAML scanner; what it accepts is exactly what the writer's output and
// the project's hand-written files need, plus double-brace templates, which pass through as
// tokens of their own. Tags, anchors and aliases are refused. A "\r\n" is a line break like
// "\n". A "#" starts a comment where a token starts or after a blank, never inside a word
// ("view#results" is one scalar). A block scalar's last line break is part of its content, as
// every other one, before chomping.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "yaml/text.h"
#include "yaml/token.h"

namespace vorn::yaml {

class Tokenizer {
 public:
  // `text` is UTF-8 without a byte order mark; it must outlive the tokenizer. A "\r\n" is a
  // line break like "\n".
  explicit Tokenizer(std::string_view text) : text_(text::normalize_line_breaks(text, normalized_)) {}
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // The whole token list, ending with Eof; throws yaml::Error on the first failure.
  std::vector<TokenSpan> tokenize() &&;

 private:
  int byte(size_t ahead = 0) const {
    const size_t at = offset_ + ahead;
    return at < text_.size() ? static_cast<unsigned char>(text_[at]) : -1;
  }
  bool at_end() const { return offset_ >= text_.size(); }
  void advance();
  // Appends the current character's bytes to `out` and consumes it.
  void take(std::string& out);
  bool peek_template() const { return byte(0) == '{' && byte(1) == '{'; }
  bool check_document_marker(char c) const;
  // Produces the next token in normal mode; false for a comma, which makes none.
  bool next_token(Token& token, TokenKind previous);
  Token consume_comment();
  Token consume_plain_scalar();
  Token consume_single_quoted();
  Token consume_double_quoted();
  char32_t consume_unicode_escape(int digits);
  Token consume_template();
  Token consume_block_scalar(bool literal, TokenKind previous, size_t line, size_t column);

  std::string normalized_;  // the text without carriage returns before line feeds, when it had any
  std::string_view text_;
  size_t offset_ = 0;
  size_t line_ = 1;
  size_t column_ = 0;
  size_t flow_level_ = 0;
  bool at_line_start_ = true;
  size_t line_start_ = 0;   // byte offset where the current line begins
  size_t line_indent_ = 0;  // indentation width of the current line
};

}  // namespace vorn::yaml
