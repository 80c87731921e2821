/*
 * Cuts YAML text into a list of positioned tokens in one forward pass. tokenize alternates between
 * two states: at a line start it measures the indentation and emits an Indent, then next_token
 * picks a consumer by the first byte until a line feed switches back. The consumers share the
 * cursor, the flow level, which decides whether a comma ends a plain scalar, and the current
 * line's indentation, which bounds block scalars. Unterminated quotes, bad escapes and unsupported
 * syntax throw an Error, so no partial list is returned.
 */
#include "yaml/tokenizer.h"

#include <optional>

#include <fmt/format.h>

#include "base/utf8.h"
#include "yaml/error.h"
#include "yaml/text.h"

namespace vorn::yaml {

namespace {

bool is_blank(int b) { return b == ' ' || b == '\t'; }

int hex_value(int b) {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  return -1;
}

}  // namespace

// Moves one character, not one byte, so column_ counts characters: "é" takes two bytes and adds 1.
// at_line_start_ is left alone; next_token sets it, because line feeds inside quotes, templates
// and blocks must not lead to an Indent.
void Tokenizer::advance() {
  if (at_end()) return;
  if (text_[offset_] == '\n') {
    ++offset_;
    ++line_;
    column_ = 0;
    line_start_ = offset_;
    return;
  }
  offset_ += text::char_at(text_, offset_).len;
  ++column_;
}

void Tokenizer::take(std::string& out) {
  const size_t start = offset_;
  advance();
  out.append(text_.substr(start, offset_ - start));
}

// The fourth byte must be a blank, a line feed or the end, so "---a" and "----" are read as plain
// scalars.
bool Tokenizer::check_document_marker(char c) const {
  if (byte(0) != c || byte(1) != c || byte(2) != c) return false;
  const int after = byte(3);
  return after < 0 || after == ' ' || after == '\t' || after == '\n';
}

std::vector<TokenSpan> Tokenizer::tokenize() && {
  std::vector<TokenSpan> out;
  auto push = [&](Token token, size_t line, size_t column) {
    out.push_back(TokenSpan{std::move(token), line, column});
  };
  for (;;) {
    if (at_line_start_) {
      int b = byte();
      if (is_blank(b)) {
        size_t width = 0;
        while (is_blank(b = byte())) {
          width += b == ' ' ? 1 : 2;
          advance();
        }
        // A line of blanks alone gives a Newline without an Indent, so its width cannot pass for a
        // change of nesting. at_line_start_ stays true for the next line.
        if (b == '\n') {
          push(Token::simple(TokenKind::Newline), line_, column_);
          advance();
          continue;
        }
        if (b < 0) {
          push(Token::simple(TokenKind::Eof), line_, column_);
          break;
        }
        at_line_start_ = false;
        line_indent_ = width;
        // The position is taken after the blanks: "\tkey" gives Indent(2) at column 1, since a tab
        // is one character but counts 2 in width.
        push(Token::indent(width), line_, column_);
        continue;
      }
      if (b == '\n') {
        push(Token::simple(TokenKind::Newline), line_, column_);
        advance();
        continue;
      }
      if (b < 0) {
        push(Token::simple(TokenKind::Eof), line_, column_);
        break;
      }
      // Nothing has been consumed yet, so clearing the flag is what makes the next round read a
      // token instead of pushing Indent(0) again without end.
      at_line_start_ = false;
      line_indent_ = 0;
      push(Token::indent(0), line_, column_);
      continue;
    }

    const size_t blanks_start = offset_;
    while (is_blank(byte())) advance();
    const std::string_view blanks = text_.substr(blanks_start, offset_ - blanks_start);
    if (at_end()) {
      push(Token::simple(TokenKind::Eof), line_, column_);
      break;
    }
    const size_t line = line_;
    const size_t column = column_;
    const TokenKind previous = out.empty() ? TokenKind::Eof : out.back().token.kind;
    Token token;
    // A comma yields no token, and the blanks before it are dropped with it: "[a, b]" gives
    // SequenceStart, two scalars and SequenceEnd.
    if (next_token(token, previous)) {
      token.blanks_before.assign(blanks);
      push(std::move(token), line, column);
    }
  }
  return out;
}

// Expects the cursor on a byte that is neither a blank nor the end. Each path that returns has
// consumed at least one byte, so the loop in tokenize moves on even when the result is false.
bool Tokenizer::next_token(Token& token, TokenKind previous) {
  const size_t line = line_;
  const size_t column = column_;
  switch (byte()) {
    case '\n':
      advance();
      at_line_start_ = true;
      token = Token::simple(TokenKind::Newline);
      return true;
    case '#':
      token = consume_comment();
      return true;
    case ',':
      advance();
      return false;
    case '-':
      if (check_document_marker('-')) {
        advance(), advance(), advance();
        token = Token::simple(TokenKind::DocumentStart);
        return true;
      }
      if (const int next = byte(1); next < 0 || is_blank(next) || next == '\n') {
        advance();
        token = Token::simple(TokenKind::SequenceEntry);
        return true;
      }
      token = consume_plain_scalar();  // never null: the "-" is part of its text
      return true;
    case '.':
      if (check_document_marker('.')) {
        advance(), advance(), advance();
        token = Token::simple(TokenKind::DocumentEnd);
        return true;
      }
      token = consume_plain_scalar();
      return true;
    case ':':
      advance();
      token = Token::simple(TokenKind::MappingValue);
      return true;
    case '?':
      advance();
      token = Token::simple(TokenKind::MappingKey);
      return true;
    case '[':
      advance();
      ++flow_level_;
      token = Token::simple(TokenKind::SequenceStart);
      return true;
    case ']':
      advance();
      // An unmatched closer leaves the level at 0; taking it lower would upset the comma test in
      // consume_plain_scalar.
      if (flow_level_ > 0) --flow_level_;
      token = Token::simple(TokenKind::SequenceEnd);
      return true;
    case '{':
      if (peek_template()) {
        token = consume_template();
        return true;
      }
      advance();
      ++flow_level_;
      token = Token::simple(TokenKind::MappingStart);
      return true;
    case '}':
      advance();
      if (flow_level_ > 0) --flow_level_;
      token = Token::simple(TokenKind::MappingEnd);
      return true;
    case '\'':
      token = consume_single_quoted();
      return true;
    case '"':
      token = consume_double_quoted();
      return true;
    case '|':
      advance();
      token = consume_block_scalar(true, previous, line, column);
      return true;
    case '>':
      advance();
      token = consume_block_scalar(false, previous, line, column);
      return true;
    case '!':
      throw Error::unsupported("Tags are not supported");
    case '&':
    case '*':
      throw Error::unsupported("Anchors and aliases are not supported");
    default:
      token = consume_plain_scalar();
      return true;
  }
}

Token Tokenizer::consume_comment() {
  advance();  // '#'
  const size_t start = offset_;
  while (!at_end() && byte() != '\n') advance();
  return Token::with_text(TokenKind::Comment, std::string(text::trim(text_.substr(start, offset_ - start))));
}

// Gathers text up to the first byte that ends it and leaves that byte for the next token. "a:b: 1"
// gives "a:b", as its first colon has no blank after it, then MappingValue and "1".
Token Tokenizer::consume_plain_scalar() {
  std::string out;
  for (;;) {
    const int b = byte();
    if (b < 0 || b == '\n') break;
    // A "#" starts a comment only after a blank: "view#results" is one scalar.
    if (b == '#' && !out.empty() && is_blank(static_cast<unsigned char>(out.back()))) break;
    if (b == '[' || b == ']' || b == '{' || b == '}') break;
    // Commas divide items only inside brackets or braces: "a,b" is one scalar at level 0 but two
    // in "[a,b]".
    if (b == ',' && flow_level_ > 0) break;
    if (b == ':') {
      const int next = byte(1);
      if (next < 0 || is_blank(next) || next == '\n') break;
    }
    if (is_blank(b)) {
      // The whole run of blanks at once: a run that leads to "{{" ends the scalar before it,
      // so the template becomes a token of its own.
      size_t run = 1;
      while (is_blank(byte(run))) ++run;
      // The run stays unread, so tokenize can store it in the template's blanks_before: "x  {{a}}"
      // gives the scalar "x" and a template that keeps both blanks.
      if (byte(run) == '{' && byte(run + 1) == '{') break;
      out.append(text_.substr(offset_, run));
      for (size_t i = 0; i < run; ++i) advance();
      continue;
    }
    take(out);
  }
  // Blanks were taken in before it was known whether text would follow, so trailing ones go now:
  // "a  # note" leaves "a".
  out.resize(text::trim_end(out).size());
  // The text as written stays with the token, for a templated value that holds it.
  if (out.empty() || out == "~" || out == "null") return Token::with_text(TokenKind::Null, std::move(out));
  return Token::scalar(ScalarStyle::Plain, std::move(out));
}

Token Tokenizer::consume_single_quoted() {
  advance();
  std::string out;
  for (;;) {
    const int b = byte();
    if (b < 0) throw Error::unexpected_eof("single-quoted string");
    if (b == '\'') {
      advance();
      // Two quotes in a row stand for one quote in the text, and a single one ends the string:
      // 'it''s' gives it's.
      if (byte() != '\'') break;
      out += '\'';
      advance();
      continue;
    }
    take(out);
  }
  return Token::scalar(ScalarStyle::SingleQuoted, std::move(out));
}

Token Tokenizer::consume_double_quoted() {
  advance();
  std::string out;
  for (;;) {
    const int b = byte();
    if (b < 0) throw Error::unexpected_eof("double-quoted string");
    if (b == '"') {
      advance();
      break;
    }
    if (b != '\\') {
      take(out);
      continue;
    }
    advance();
    const int e = byte();
    if (e < 0) throw Error::unexpected_eof("escape sequence");
    char32_t cp = 0;
    switch (e) {
      case '0': cp = 0x00; break;
      case 'a': cp = 0x07; break;
      case 'b': cp = 0x08; break;
      case 't': cp = 0x09; break;
      case 'n': cp = 0x0A; break;
      case 'v': cp = 0x0B; break;
      case 'f': cp = 0x0C; break;
      case 'r': cp = 0x0D; break;
      case 'e': cp = 0x1B; break;
      case ' ': cp = ' '; break;
      case '"': cp = '"'; break;
      case '/': cp = '/'; break;
      case '\\': cp = '\\'; break;
      case 'N': cp = 0x85; break;
      case '_': cp = 0xA0; break;
      case 'L': cp = 0x2028; break;
      case 'P': cp = 0x2029; break;
      case 'x':
      case 'u':
      case 'U':
        // consume_unicode_escape reads the digits itself, so `continue` skips the advance below,
        // which would swallow the character after them. The digits name a code point, not a byte:
        // \xE9 adds the two UTF-8 bytes of U+00E9.
        advance();
        utf8_append(out, consume_unicode_escape(e == 'x' ? 2 : e == 'u' ? 4 : 8));
        continue;
      default:
        // Not an escape: the backslash and the character stay as written.
        out += '\\';
        take(out);
        continue;
    }
    advance();
    utf8_append(out, cp);
  }
  return Token::scalar(ScalarStyle::DoubleQuoted, std::move(out));
}

// Reads at most 8 digits, so the value fits 32 bits: "00e9" runs 0, 0, 14, 233, which is U+00E9.
// At the end of the input hex_value gives -1, so a cut-off escape is a syntax error.
char32_t Tokenizer::consume_unicode_escape(int digits) {
  uint32_t value = 0;
  for (int i = 0; i < digits; ++i) {
    const int d = hex_value(byte());
    if (d < 0) {
      throw Error::syntax(fmt::format("Invalid unicode escape: expected {} hex digits", digits), line_, column_);
    }
    value = value * 16 + static_cast<uint32_t>(d);
    advance();
  }
  if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
    throw Error::syntax(fmt::format("Invalid unicode code point: U+{:X}", value), line_, column_);
  }
  return static_cast<char32_t>(value);
}

// Counts nested openers to find the matching "}}": "{{ a {{b}} c }}" gives " a {{b}} c ", blanks
// included, with the depth going 1, 2, 1. Line feeds are body text too.
Token Tokenizer::consume_template() {
  advance(), advance();
  std::string body;
  size_t depth = 1;
  for (;;) {
    const int b = byte();
    if (b < 0) throw Error::unexpected_eof("template");
    if (b == '{' && byte(1) == '{') {
      ++depth;
      body += "{{";
      advance(), advance();
      continue;
    }
    if (b == '}' && byte(1) == '}') {
      advance(), advance();
      if (depth == 1) break;
      --depth;
      body += "}}";
      continue;
    }
    take(body);
  }
  return Token::with_text(TokenKind::Template, std::move(body));
}

// Works in four steps: the rest of the header, the content's indentation, the lines with that
// indentation cut off, then joining and chomping. `line` and `column` give the header's position
// for the error, as the cursor has moved on by then.
Token Tokenizer::consume_block_scalar(bool literal, TokenKind previous, size_t line, size_t column) {
  enum class Chomp { Clip, Strip, Keep } chomp = Chomp::Clip;
  std::optional<size_t> explicit_indent;
  // Sign and digit may come in either order, so "|2-" and "|-2" mean the same. A repeated one
  // replaces the earlier.
  for (;;) {
    const int b = byte();
    if (is_blank(b)) {
      advance();
    } else if (b == '+') {
      chomp = Chomp::Keep;
      advance();
    } else if (b == '-') {
      chomp = Chomp::Strip;
      advance();
    } else if (b >= '0' && b <= '9') {
      explicit_indent = static_cast<size_t>(b - '0');
      advance();
    } else if (b == '#') {
      while (!at_end() && byte() != '\n') advance();
      break;
    } else {
      break;
    }
  }
  if (byte() == '\n') advance();

  // A block that is the value of a key or a sequence item must be indented deeper than the
  // line holding its header; otherwise its content would run on and swallow the keys that
  // follow it. A detected indentation that is not deeper means the block is empty; an
  // explicit one that is not deeper cannot be meant as written, so it is refused.
  const bool nested = previous == TokenKind::MappingValue || previous == TokenKind::SequenceEntry;
  size_t indent = 0;
  if (explicit_indent) {
    indent = *explicit_indent;
    if (nested && indent <= line_indent_) {
      throw Error::syntax(fmt::format("Block scalar indentation indicator {} is not deeper than its line's "
                                      "indentation {}",
                                      indent, line_indent_),
                          line, column);
    }
  } else {
    // Looks ahead without moving offset_. Lines of spaces alone reset the count, so the first line
    // with other content decides: "\n   \n    a" gives 4.
    size_t count = 0;
    size_t i = offset_;
    for (; i < text_.size(); ++i) {
      if (text_[i] == ' ') {
        ++count;
      } else if (text_[i] == '\n') {
        count = 0;
      } else {
        break;
      }
    }
    indent = i < text_.size() ? count : 0;
    // One deeper than the header's line, so a sibling key fails the depth test below: with the key
    // and the next line both at 2, indent becomes 3 and that line ends the block.
    if (nested && indent <= line_indent_) indent = line_indent_ + 1;
  }

  std::vector<std::string> lines;
  bool last_line_ended = false;  // the last line's line feed is content, as every other one
  for (;;) {
    if (at_end()) break;
    size_t count = 0;
    while (byte() == ' ') {
      ++count;
      advance();
    }
    const int b = byte();
    if (b < 0) break;
    if (b == '\n') {
      advance();
      // Spaces beyond the indentation are content even on a blank line: 4 spaces under an
      // indentation of 2 leave 2.
      lines.emplace_back(count >= indent ? count - indent : 0, ' ');
      last_line_ended = true;
      continue;
    }
    // This line's leading spaces are already consumed and at_line_start_ is still false, so its
    // first token follows the block's scalar with no Newline between them.
    if (count < indent) break;
    std::string content(count - indent, ' ');
    while (!at_end() && byte() != '\n') take(content);
    const bool finished = byte() == '\n';
    if (finished) advance();
    lines.push_back(std::move(content));
    last_line_ended = finished;
    if (!finished) break;
  }
  // The line that ended the block gets no Indent token; remember its width for a block
  // that may start on it.
  line_indent_ = text::indent_width(text_, line_start_);

  std::string joined;
  if (literal) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += lines[i];
    }
    if (last_line_ended) joined += '\n';
  } else {
    // Folding: the line break between two lines of text becomes a blank; where empty lines
    // come between, only they give line feeds. Lines indented deeper than the block (starting
    // with a blank) keep every line break around them.
    enum class Kind { None, Text, Deeper } last = Kind::None;
    size_t empties = 0;
    for (const std::string& l : lines) {
      if (l.empty()) {
        ++empties;
        continue;
      }
      const Kind kind = l[0] == ' ' || l[0] == '\t' ? Kind::Deeper : Kind::Text;
      // Lines "a" and "b" give "a b", and with one empty line between them "a\nb". For "a", "  x",
      // "b" both breaks stay: "a\n  x\nb".
      if (last != Kind::None) {
        const bool fold = last == Kind::Text && kind == Kind::Text;
        if (fold && empties == 0) joined += ' ';
        if (!fold) joined += '\n';
      }
      joined.append(empties, '\n');
      joined += l;
      empties = 0;
      last = kind;
    }
    if (last != Kind::None && (last_line_ended || empties > 0)) joined += '\n';
    joined.append(empties, '\n');
  }
  // From "a\n\n", Strip makes "a" and Clip "a\n", while Keep leaves it as it is. Clip adds no line
  // feed if the input ended right after the text.
  if (chomp != Chomp::Keep) {
    size_t end = joined.size();
    while (end > 0 && joined[end - 1] == '\n') --end;
    const bool had_newline = end < joined.size();
    joined.resize(end);
    if (chomp == Chomp::Clip && had_newline) joined += '\n';
  }
  return Token::scalar(literal ? ScalarStyle::Literal : ScalarStyle::Folded, std::move(joined));
}

}  // namespace vorn::yaml
