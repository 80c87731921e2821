// The parser of the configuration YAML subset: token list -> one Value tree, filling a
// Metadata with every comment, template line and templated value under its entry's path.
//
// Block collections are read by indentation, flow collections by brackets. A block sequence
// that is a key's value may sit at the key's own column, as most writers put it. One document
// is read per text, and anything after it other than comment and template lines is an error:
// a line that no structure takes is never dropped. Lines that hold only comments or templates
// never end a block collection, whatever their indentation, and the line after a block scalar
// is placed by its measured indentation, so that no key is dropped because of them. A comment
// on the line of a key or a sequence item (after the colon, the dash or the value) is that
// entry's tail.
//
// Documents of this subset read as other YAML readers read them (with our typing of plain
// scalars); tests/differential checks that against python3-yaml and lists where the subset
// differs, with the reasons.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "yaml/error.h"
#include "yaml/metadata.h"
#include "yaml/token.h"
#include "yaml/value.h"

namespace vorn::yaml {

class Parser {
 public:
  // Nesting deeper than this (collections, items and values within each other) is refused,
  // so that hostile input cannot exhaust the stack.
  static constexpr size_t kMaxDepth = 256;

  // Parses `text` (a leading byte order mark is skipped) and returns its value; throws
  // yaml::Error. `metadata` is filled on the way; after an error its contents are unspecified.
  static Value parse(std::string_view text, Metadata& metadata);

 private:
  Parser(std::string_view text, std::vector<TokenSpan> tokens, Metadata& metadata)
      : text_(text), tokens_(std::move(tokens)), metadata_(metadata) {}

  const TokenSpan* cur() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }
  bool at(TokenKind kind) const { return pos_ < tokens_.size() && tokens_[pos_].token.kind == kind; }
  bool at_index(size_t i, TokenKind kind) const { return i < tokens_.size() && tokens_[i].token.kind == kind; }
  [[noreturn]] void fail_at(const TokenSpan* span, std::string message) const;

  void consume_indents();
  void consume_newlines();
  void skip_whitespace_and_collect(bool collecting);
  void flush_pending_above();
  void collect_tail_comment();

  // Comment-only lines (an optional Indent, Comment or Template tokens, then Newline or
  // Eof) starting at token `i`: the index of the first token after them (i when none).
  size_t skip_comment_lines(size_t i) const;
  // Moves the comment-only lines at the current position into `pending` when the line after
  // them continues the structure: is indented exactly `indent` (a mapping) or at least
  // `indent` (a sequence, exact == false).
  void collect_comment_lines(size_t indent, bool exact);
  // True when token `i` begins the line that ended a block scalar (that line has no Indent).
  bool follows_block_scalar(size_t i) const;
  // The indentation width of the source line `line` (from 1).
  size_t line_indent(size_t line);
  // The indentation of the line starting at token `i`: its Indent width, 0 at the end, the
  // measured width after a block scalar, else the current `indent_`.
  size_t next_line_indent(size_t i);

  Value parse_value(size_t min_indent);
  Value parse_flow_mapping();
  Value parse_flow_sequence();
  Value parse_block_sequence();
  Value parse_scalar_or_mapping(size_t min_indent);
  void parse_entry_value(std::string key, size_t mapping_indent, Value::Mapping& entries);
  Value parse_scalar_with_templates();
  Value parse_template_value(size_t min_indent);
  // The template at the current token, the blanks before it and a scalar right after it.
  void append_template_piece(TemplateString& parts);
  std::string consume_flow_mapping_as_literal();
  std::string consume_flow_sequence_as_literal();
  void append_flow_literal_value(std::string& out);

  struct DepthGuard {
    explicit DepthGuard(Parser& p);
    ~DepthGuard() { --parser.depth_; }
    Parser& parser;
  };

  std::string_view text_;
  std::vector<TokenSpan> tokens_;
  size_t pos_ = 0;
  size_t indent_ = 0;
  path::Path path_;
  std::vector<MetadataItem> pending_;
  Metadata& metadata_;
  size_t depth_ = 0;
  std::vector<size_t> line_starts_;  // built on first use
};

}  // namespace vorn::yaml
