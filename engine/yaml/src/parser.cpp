#include "yaml/parser.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "yaml/serializer.h"
#include "yaml/text.h"
#include "yaml/tokenizer.h"

namespace vorn::yaml {

namespace {

constexpr std::string_view kItemNeedsAddress =
    "Sequence item mapping with comments/templates must have 'id' or 'name' attribute";

// A key may be any scalar, "null" and "~" included (they are the empty key).
bool is_key(const TokenSpan& t) { return t.token.is(TokenKind::Scalar) || t.token.is(TokenKind::Null); }

bool is_comment_or_template(const TokenSpan& t) {
  return t.token.is(TokenKind::Comment) || t.token.is(TokenKind::Template);
}

// The text of a scalar that stands beside a template, as written back: a plain scalar as
// it is, any other in double quotes, so that the rewritten line reads back the same.
std::string literal_text(const Token& token) {
  if (token.style == ScalarStyle::Plain) return token.text;
  std::string out;
  text::append_double_quoted(out, token.text);
  return out;
}

void push_literal(TemplateString& parts, std::string text) {
  if (!text.empty()) parts.parts.push_back({TemplatePart::Kind::Literal, std::move(text)});
}

MetadataItem to_item(const Token& token) {
  return MetadataItem{token.is(TokenKind::Comment) ? MetadataItem::Kind::Comment : MetadataItem::Kind::Template,
                      token.text};
}

}  // namespace

Parser::DepthGuard::DepthGuard(Parser& p) : parser(p) {
  if (++parser.depth_ > kMaxDepth) {
    parser.fail_at(parser.cur(), fmt::format("Nesting deeper than {} levels", kMaxDepth));
  }
}

Value Parser::parse(std::string_view text, Metadata& metadata) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string normalized;
  text = text::normalize_line_breaks(text, normalized);
  Parser p(text, Tokenizer(text).tokenize(), metadata);
  p.skip_whitespace_and_collect(true);
  if (p.at(TokenKind::DocumentStart)) {
    ++p.pos_;
    p.skip_whitespace_and_collect(true);
  }
  Value value = p.parse_value(0);
  // Template lines collected for an entry that never came (typically a closing "{{- end }}"
  // at the end of the file) are kept after the document, so that a rewrite keeps them;
  // comment lines collected so are dropped.
  for (MetadataItem& item : p.pending_) {
    if (item.kind == MetadataItem::Kind::Template) metadata.add_trailing_template({}, std::move(item.text));
  }
  p.pending_.clear();
  p.skip_whitespace_and_collect(false);
  if (p.at(TokenKind::DocumentEnd) || p.at(TokenKind::DocumentStart)) {
    ++p.pos_;
    p.skip_whitespace_and_collect(false);
  }
  // Content that no rule took (a line indented so that it belongs to nothing, a second
  // document) is an error: dropping it would lose values without a word.
  if (const TokenSpan* t = p.cur(); t && !t->token.is(TokenKind::Eof)) {
    p.fail_at(t, fmt::format("Unexpected token: {}", debug_text(t->token)));
  }
  return value;
}

void Parser::fail_at(const TokenSpan* span, std::string message) const {
  throw Error::syntax(std::move(message), span ? span->line : 0, span ? span->column : 0);
}

void Parser::consume_indents() {
  while (at(TokenKind::Indent)) indent_ = tokens_[pos_++].token.width;
}

void Parser::consume_newlines() {
  while (at(TokenKind::Newline)) {
    ++pos_;
    indent_ = 0;
  }
}

void Parser::skip_whitespace_and_collect(bool collecting) {
  while (const TokenSpan* t = cur()) {
    switch (t->token.kind) {
      case TokenKind::Comment:
        if (collecting) {
          pending_.push_back(to_item(t->token));
        } else {
          metadata_.add_comment_above(path_, t->token.text);
        }
        break;
      case TokenKind::Template:
        if (collecting) {
          pending_.push_back(to_item(t->token));
        } else {
          metadata_.add_trailing_template(path_, t->token.text);
        }
        break;
      case TokenKind::Newline:
        indent_ = 0;
        break;
      case TokenKind::Indent:
        indent_ = t->token.width;
        break;
      default:
        return;
    }
    ++pos_;
  }
}

void Parser::flush_pending_above() {
  for (MetadataItem& item : pending_) {
    if (item.kind == MetadataItem::Kind::Comment) {
      metadata_.add_comment_above(path_, std::move(item.text));
    } else {
      metadata_.add_template_above(path_, std::move(item.text));
    }
  }
  pending_.clear();
}

void Parser::collect_tail_comment() {
  // A block scalar ends at the start of a later line: a comment there is a line of its own.
  if (pos_ > 0 && tokens_[pos_ - 1].token.is_block_scalar()) return;
  consume_indents();
  if (at(TokenKind::Comment)) {
    metadata_.set_tail(path_, tokens_[pos_].token.text);
    ++pos_;
  }
}

size_t Parser::skip_comment_lines(size_t i) const {
  for (;;) {
    size_t k = i;
    if (at_index(k, TokenKind::Indent)) ++k;
    const size_t first = k;
    while (k < tokens_.size() && is_comment_or_template(tokens_[k])) ++k;
    if (k == first) return i;
    if (k >= tokens_.size() || tokens_[k].token.is(TokenKind::Eof)) return k;
    if (!tokens_[k].token.is(TokenKind::Newline)) return i;  // a template followed by content
    while (at_index(k, TokenKind::Newline)) ++k;
    i = k;
  }
}

bool Parser::follows_block_scalar(size_t i) const {
  return i > 0 && i < tokens_.size() && tokens_[i - 1].token.is_block_scalar() && !tokens_[i].token.is(TokenKind::Eof);
}

size_t Parser::line_indent(size_t line) {
  if (line_starts_.empty()) {
    line_starts_.push_back(0);
    for (size_t i = 0; i < text_.size(); ++i) {
      if (text_[i] == '\n') line_starts_.push_back(i + 1);
    }
  }
  if (line == 0 || line > line_starts_.size()) return 0;
  return text::indent_width(text_, line_starts_[line - 1]);
}

size_t Parser::next_line_indent(size_t i) {
  if (i >= tokens_.size() || tokens_[i].token.is(TokenKind::Eof)) return 0;
  if (tokens_[i].token.is(TokenKind::Indent)) return tokens_[i].token.width;
  if (follows_block_scalar(i)) return line_indent(tokens_[i].line);
  return indent_;
}

void Parser::collect_comment_lines(size_t indent, bool exact) {
  // Only when the line after the comments continues the structure; otherwise the comments
  // are left to the structures around it, exactly as without this step.
  const size_t after = skip_comment_lines(pos_);
  if (after == pos_ || after >= tokens_.size() || tokens_[after].token.is(TokenKind::Eof)) return;
  const size_t next = next_line_indent(after);
  if (exact ? next != indent : next < indent) return;
  for (size_t i = pos_; i < after; ++i) {
    if (is_comment_or_template(tokens_[i])) pending_.push_back(to_item(tokens_[i].token));
  }
  pos_ = after;
  indent_ = 0;  // the last token passed is a Newline
}

Value Parser::parse_value(size_t min_indent) {
  DepthGuard guard(*this);
  while (const TokenSpan* t = cur()) {
    if (t->token.is(TokenKind::Indent)) {
      indent_ = t->token.width;
    } else if (t->token.is(TokenKind::Newline)) {
      indent_ = 0;
    } else {
      break;
    }
    ++pos_;
  }
  const TokenSpan* t = cur();
  if (!t) return Value::null();
  switch (t->token.kind) {
    case TokenKind::MappingStart: return parse_flow_mapping();
    case TokenKind::SequenceStart: return parse_flow_sequence();
    case TokenKind::SequenceEntry: return parse_block_sequence();
    case TokenKind::Scalar: return parse_scalar_or_mapping(min_indent);
    case TokenKind::Null: {
      size_t next = pos_ + 1;
      while (at_index(next, TokenKind::Indent)) ++next;
      if (at_index(next, TokenKind::MappingValue)) return parse_scalar_or_mapping(min_indent);
      ++pos_;
      return Value::null();
    }
    case TokenKind::Template: return parse_template_value(min_indent);
    case TokenKind::Eof: return Value::null();
    default: fail_at(t, fmt::format("Unexpected token: {}", debug_text(t->token)));
  }
}

Value Parser::parse_flow_mapping() {
  ++pos_;
  skip_whitespace_and_collect(true);
  Value::Mapping entries;
  while (cur() && !at(TokenKind::MappingEnd) && !at(TokenKind::Eof)) {
    Value k = parse_scalar_with_templates();
    consume_indents();
    if (!at(TokenKind::MappingValue)) fail_at(cur(), "Expected ':' in flow mapping");
    ++pos_;
    std::string key = scalar_to_string(k);
    path_.push_back(path::Segment::key(key));
    flush_pending_above();
    skip_whitespace_and_collect(true);
    Value value = parse_value(0);
    entries.emplace_back(std::move(key), std::move(value));
    path_.pop_back();
    skip_whitespace_and_collect(true);
  }
  if (at(TokenKind::MappingEnd)) ++pos_;
  return Value::mapping(std::move(entries));
}

Value Parser::parse_flow_sequence() {
  ++pos_;
  skip_whitespace_and_collect(true);
  Value::Sequence items;
  while (cur() && !at(TokenKind::SequenceEnd) && !at(TokenKind::Eof)) {
    path_.push_back(path::Segment::any_item());
    flush_pending_above();
    items.push_back(parse_value(0));
    path_.pop_back();
    skip_whitespace_and_collect(true);
  }
  if (at(TokenKind::SequenceEnd)) ++pos_;
  return Value::sequence(std::move(items));
}

// Two passes over the same tokens: the first finds how many items there are and how each is
// addressed (by "id", by "name", or not at all), the second reads the values under those
// addresses.
Value Parser::parse_block_sequence() {
  const size_t seq_indent = indent_;
  const size_t start_pos = pos_;
  const size_t start_indent = indent_;

  std::vector<std::optional<path::Segment>> addresses;
  for (;;) {
    bool has_metadata = false;
    while (const TokenSpan* t = cur()) {
      if (is_comment_or_template(*t)) {
        has_metadata = true;
      } else if (t->token.is(TokenKind::Newline)) {
        indent_ = 0;
      } else if (t->token.is(TokenKind::Indent)) {
        indent_ = t->token.width;
      } else {
        break;
      }
      ++pos_;
    }
    if (indent_ < seq_indent || !at(TokenKind::SequenceEntry)) break;
    ++pos_;
    consume_indents();
    if (at(TokenKind::Comment)) ++pos_;  // "-  # note": the item's tail, not a line above it

    bool is_mapping = false;
    bool seen_key = false;
    std::optional<std::string> id;
    std::optional<std::string> name;
    for (;;) {
      const TokenSpan* t = cur();
      if (!t || t->token.is(TokenKind::Eof)) break;
      const bool after_block = follows_block_scalar(pos_);
      if (after_block) indent_ = line_indent(t->line);
      if (t->token.is(TokenKind::Indent) || after_block) {
        // Comment lines belong to this item only when the item goes on after them.
        const size_t after = skip_comment_lines(pos_);
        if (after != pos_) {
          if (next_line_indent(after) <= seq_indent || at_index(after, TokenKind::Eof) || after >= tokens_.size()) {
            break;
          }
          for (; pos_ < after; ++pos_) {
            const Token& tok = tokens_[pos_].token;
            if (is_comment_or_template(tokens_[pos_])) {
              if (!seen_key) has_metadata = true;
            } else if (tok.is(TokenKind::Newline)) {
              indent_ = 0;
            } else if (tok.is(TokenKind::Indent)) {
              indent_ = tok.width;
            }
          }
          continue;
        }
      }
      if (t->token.is(TokenKind::SequenceEntry) && indent_ <= seq_indent) break;
      if (t->token.is(TokenKind::Indent) && t->token.width <= seq_indent) break;
      if (after_block && indent_ <= seq_indent) break;
      switch (t->token.kind) {
        case TokenKind::Newline:
          indent_ = 0;
          break;
        case TokenKind::Indent:
          indent_ = t->token.width;
          break;
        case TokenKind::Comment:
        case TokenKind::Template: {
          // Only comment and template lines count, not a tail or a templated value.
          const TokenKind before = tokens_[pos_ - 1].token.kind;
          if (!seen_key && (before == TokenKind::Indent || before == TokenKind::Newline)) has_metadata = true;
          break;
        }
        case TokenKind::Scalar:
        case TokenKind::Null: {
          size_t j = pos_ + 1;
          while (at_index(j, TokenKind::Indent)) ++j;
          if (!at_index(j, TokenKind::MappingValue)) break;
          is_mapping = true;
          seen_key = true;
          if (t->token.text != "id" && t->token.text != "name") break;
          size_t k = j + 1;
          while (at_index(k, TokenKind::Indent)) ++k;
          if (at_index(k, TokenKind::Scalar)) (t->token.text == "id" ? id : name) = tokens_[k].token.text;
          break;
        }
        default:
          break;
      }
      ++pos_;
    }

    std::optional<path::Segment> address;
    if (id) {
      address = path::Segment::item_by("id", *id);
    } else if (name) {
      address = path::Segment::item_by("name", *name);
    }
    if (is_mapping && has_metadata && !address) fail_at(cur(), std::string(kItemNeedsAddress));
    addresses.push_back(std::move(address));
  }

  pos_ = start_pos;
  indent_ = start_indent;
  Value::Sequence items;
  for (size_t i = 0;; ++i) {
    while (const TokenSpan* t = cur()) {
      if (t->token.is(TokenKind::Newline)) {
        indent_ = 0;
      } else if (t->token.is(TokenKind::Indent)) {
        indent_ = t->token.width;
      } else {
        break;
      }
      ++pos_;
    }
    // Exactly the items the first pass found: a "-" left of the sequence's column ends it.
    if (i >= addresses.size() || indent_ < seq_indent || !at(TokenKind::SequenceEntry)) break;
    ++pos_;
    consume_indents();

    std::optional<path::Segment> segment;
    if (addresses.size() == 1) {
      segment = path::Segment::any_item();
    } else if (i < addresses.size()) {
      segment = addresses[i];
    }
    if (segment) {
      path_.push_back(*segment);
      flush_pending_above();
    }
    if (at(TokenKind::Comment)) {
      if (segment) metadata_.set_tail(path_, tokens_[pos_].token.text);
      ++pos_;
    }
    bool empty_item = false;
    if (at(TokenKind::Newline)) {
      skip_whitespace_and_collect(true);
      // A "-" alone on its line, and the next line not deeper: an empty item.
      empty_item = indent_ <= seq_indent && !follows_block_scalar(pos_);
    }
    items.push_back(empty_item ? Value::null() : parse_value(seq_indent + 2));
    // A comment on the item's own line is its tail, taken before the next line is measured.
    if (at(TokenKind::Comment) && !tokens_[pos_ - 1].token.is_block_scalar()) {
      if (segment) metadata_.set_tail(path_, tokens_[pos_].token.text);
      ++pos_;
    }
    if (segment) path_.pop_back();

    consume_newlines();
    collect_comment_lines(seq_indent, false);
    const size_t next = next_line_indent(pos_);
    if (next < seq_indent) break;
    if (follows_block_scalar(pos_)) indent_ = next;
    while (const TokenSpan* t = cur()) {
      if (!is_comment_or_template(*t) && !t->token.is(TokenKind::Indent)) break;
      if (is_comment_or_template(*t)) {
        pending_.push_back(to_item(t->token));
      } else {
        indent_ = t->token.width;
      }
      ++pos_;
    }
  }
  return Value::sequence(std::move(items));
}

Value Parser::parse_scalar_or_mapping(size_t min_indent) {
  const size_t entry_indent = indent_;
  Value first = parse_scalar_with_templates();
  consume_indents();
  if (!at(TokenKind::MappingValue)) return first;

  const size_t mapping_indent = std::max(min_indent, entry_indent);
  Value::Mapping entries;
  ++pos_;
  parse_entry_value(scalar_to_string(first), mapping_indent, entries);

  for (;;) {
    consume_newlines();
    collect_comment_lines(mapping_indent, true);
    const size_t next = next_line_indent(pos_);
    if (next != mapping_indent) {
      // A line after a block scalar that is deeper than the keys belongs to nothing: neither
      // to the block (which it ended) nor to this mapping.
      if (next > mapping_indent && follows_block_scalar(pos_) && skip_comment_lines(pos_) == pos_) {
        fail_at(cur(), fmt::format("Line after block scalar is indented by {}, deeper than its mapping's keys at {}",
                                   next, mapping_indent));
      }
      break;
    }
    if (at(TokenKind::Indent)) ++pos_;
    const TokenSpan* t = cur();
    if (!t) break;
    if (is_key(*t)) {
      Value k = parse_scalar_with_templates();
      consume_indents();
      if (!at(TokenKind::MappingValue)) fail_at(t, "could not find expected ':' after scalar key");
      ++pos_;
      parse_entry_value(scalar_to_string(k), mapping_indent, entries);
    } else if (is_comment_or_template(*t)) {
      pending_.push_back(to_item(t->token));
      ++pos_;
    } else {
      break;
    }
  }
  return Value::mapping(std::move(entries));
}

void Parser::parse_entry_value(std::string key, size_t mapping_indent, Value::Mapping& entries) {
  path_.push_back(path::Segment::key(key));
  flush_pending_above();
  Value value;
  consume_indents();
  if (at(TokenKind::Comment)) {
    // "key:  # note" above a nested value: the comment is the key's tail.
    metadata_.set_tail(path_, tokens_[pos_].token.text);
    ++pos_;
  }
  if (!cur() || at(TokenKind::Newline)) {
    skip_whitespace_and_collect(true);
    // Deeper than the keys: the value. A block sequence may also sit at the keys' own column,
    // as most writers put it. Otherwise an empty value; collected lines stay pending for the
    // next key.
    if (indent_ > mapping_indent || (indent_ == mapping_indent && at(TokenKind::SequenceEntry))) {
      value = parse_value(indent_);
    }
  } else {
    value = parse_value(mapping_indent);
    collect_tail_comment();
  }
  path_.pop_back();
  entries.emplace_back(std::move(key), std::move(value));
}

Value Parser::parse_scalar_with_templates() {
  const TokenSpan* t = cur();
  if (!t || !is_key(*t)) fail_at(t, "Expected scalar");
  ++pos_;
  Value value = t->token.is(TokenKind::Null)           ? Value::null()
                : t->token.style == ScalarStyle::Plain ? type_plain_scalar(t->token.text)
                                                       : Value::string(t->token.text);
  // A block scalar ends at a later line: a template there is a line of its own.
  if (t->token.is_block_scalar()) return value;
  std::optional<TemplateString> parts;
  while (at(TokenKind::Template)) {
    // Every piece as written, blanks between them included: the parts are the text that a
    // rewrite puts back.
    if (!parts) push_literal(parts.emplace(), literal_text(t->token));
    append_template_piece(*parts);
  }
  if (parts) metadata_.set_template_value(path_, std::move(*parts));
  return value;
}

void Parser::append_template_piece(TemplateString& parts) {
  const Token& tpl = tokens_[pos_++].token;
  push_literal(parts, tpl.blanks_before);
  parts.parts.push_back({TemplatePart::Kind::Template, tpl.text});
  if (at(TokenKind::Scalar) || at(TokenKind::Null)) {
    push_literal(parts, tokens_[pos_].token.blanks_before);
    push_literal(parts, literal_text(tokens_[pos_++].token));
  }
}

Value Parser::parse_template_value(size_t min_indent) {
  TemplateString parts;
  parts.parts.push_back({TemplatePart::Kind::Template, tokens_[pos_++].token.text});
  for (bool more = true; more;) {
    const TokenSpan* t = cur();
    if (!t) break;
    switch (t->token.kind) {
      case TokenKind::Template:
        append_template_piece(parts);
        break;
      case TokenKind::Scalar:
        push_literal(parts, t->token.blanks_before);
        push_literal(parts, literal_text(t->token));
        ++pos_;
        break;
      case TokenKind::MappingStart:
        push_literal(parts, t->token.blanks_before);
        push_literal(parts, consume_flow_mapping_as_literal());
        break;
      case TokenKind::SequenceStart:
        push_literal(parts, t->token.blanks_before);
        push_literal(parts, consume_flow_sequence_as_literal());
        break;
      case TokenKind::Newline: {
        // The value goes on when a deeper line starts with another template.
        size_t j = pos_ + 1;
        while (at_index(j, TokenKind::Indent) && tokens_[j].token.width > min_indent) ++j;
        if (!at_index(j, TokenKind::Template)) {
          more = false;
          break;
        }
        parts.parts.push_back({TemplatePart::Kind::Literal, "\n"});
        ++pos_;
        indent_ = 0;
        if (at(TokenKind::Indent)) {
          // Tabs measure 2 and a space 1, so this text is measured back as the same width.
          const size_t n = tokens_[pos_].token.width;
          std::string blanks(n / 2, '\t');
          if (n % 2 == 1) blanks += ' ';
          parts.parts.push_back({TemplatePart::Kind::Literal, std::move(blanks)});
          indent_ = n;
          ++pos_;
        }
        break;
      }
      default:
        more = false;
        break;
    }
  }
  metadata_.set_template_value(path_, std::move(parts));
  return Value::null();
}

std::string Parser::consume_flow_mapping_as_literal() {
  DepthGuard guard(*this);
  ++pos_;
  std::string out = "{";
  bool first = true;
  std::string entry;
  while (cur() && !at(TokenKind::MappingEnd) && !at(TokenKind::Eof)) {
    // As in a sequence, tokens that give no text make no entry.
    entry.clear();
    if (at(TokenKind::Scalar)) {
      // A key as it was when plain reads it back so ("x"); in double quotes otherwise.
      const std::string& key = tokens_[pos_++].token.text;
      if (key.empty() || string_needs_quotes(key)) {
        text::append_double_quoted(entry, key);
      } else {
        entry += key;
      }
    }
    if (at(TokenKind::MappingValue)) {
      // A ":" with no key before it would give its value to the entry before.
      if (entry.empty()) entry += "\"\"";
      entry += ": ";
      ++pos_;
      const size_t before = entry.size();
      append_flow_literal_value(entry);
      // An empty value would take the next entry's key for its own when read back.
      if (entry.size() == before) entry += "null";
    } else if (entry.empty()) {
      append_flow_literal_value(entry);
    }  // else a key without ":" is an entry of its own, and what follows is the next one
    if (entry.empty()) continue;
    if (!first) out += ", ";
    // "{{" would read back as a template's start.
    if (first && entry.front() == '{') out += ' ';
    first = false;
    out += entry;
  }
  if (at(TokenKind::MappingEnd)) ++pos_;
  out += '}';
  return out;
}

std::string Parser::consume_flow_sequence_as_literal() {
  DepthGuard guard(*this);
  ++pos_;
  std::string out = "[";
  bool first = true;
  std::string item;
  while (cur() && !at(TokenKind::SequenceEnd) && !at(TokenKind::Eof)) {
    // Tokens that give no text (line breaks, comments, a stray ":") make no item: an empty
    // one would read back as nothing, and the rewrite would differ from its own rewrite.
    item.clear();
    append_flow_literal_value(item);
    if (item.empty()) continue;
    if (!first) out += ", ";
    first = false;
    out += item;
  }
  if (at(TokenKind::SequenceEnd)) ++pos_;
  out += ']';
  return out;
}

void Parser::append_flow_literal_value(std::string& out) {
  const TokenSpan* t = cur();
  if (!t || t->token.is(TokenKind::Eof)) return;
  switch (t->token.kind) {
    case TokenKind::MappingStart:
      out += consume_flow_mapping_as_literal();
      return;
    case TokenKind::SequenceStart:
      out += consume_flow_sequence_as_literal();
      return;
    case TokenKind::Scalar:
      text::append_double_quoted(out, t->token.text);
      ++pos_;
      return;
    case TokenKind::Null:
      out += "null";
      ++pos_;
      return;
    default:
      ++pos_;  // any other token in value position gives no text
      return;
  }
}

}  // namespace vorn::yaml
