#include "yaml/serializer.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.h"
#include "yaml/text.h"
#include "yaml/value.h"

namespace vorn::yaml {

namespace {

// Lines of a comment or literal text: split at line feeds, a final line feed giving a last,
// empty line.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

bool starts_document_marker(std::string_view s, char c) {
  if (s.size() < 3 || s[0] != c || s[1] != c || s[2] != c) return false;
  return s.size() == 3 || s[3] == ' ' || s[3] == '\t';
}

// A literal block reads back as the same string only when: no character needs an escape
// (a carriage return, other controls, the Unicode line breaks), the first line with content
// does not start with a blank (the reader would take it for indentation), and at most one
// line feed ends the text (clip keeps one). The writer chooses "|" or "|-" by the last line
// feed.
bool literal_block_reads_back(std::string_view s) {
  if (s.ends_with("\n\n") || text::has_escaped_char(s)) return false;
  bool content_seen = false;
  for (std::string_view line : split_lines(s)) {
    if (line.ends_with('\r')) return false;
    if (content_seen || line.find_first_not_of(' ') == std::string_view::npos) continue;
    if (line[0] == ' ') return false;
    content_seen = true;
  }
  return content_seen;
}

void append_template_line(std::string& out, std::string_view body) {
  out += "{{";
  out += body;
  out += "}}";
}

const Node& empty_node() {
  static const Node node;
  return node;
}

}  // namespace

bool string_needs_quotes(std::string_view s) {
  // The system's rules, in their order.
  static constexpr std::string_view kIndicators = "[]{}#&*!|>'\"%@`";
  if (kIndicators.find(s[0]) != std::string_view::npos) return true;
  const std::string lower = text::ascii_lower(s);
  for (std::string_view word : {"true", "false", "yes", "no", "on", "off", "null"}) {
    if (lower == word) return true;
  }
  if (parse_i64(s) || parse_float(s)) return true;
  if (s.find(':') != std::string_view::npos || s.find('#') != std::string_view::npos) return true;

  // Strings that plain would not read back unchanged: the null "~"; blanks the reader skips
  // or trims; a start the tokenizer takes for an indicator ("- ", "?", ",", "---", "...");
  // brackets and braces, which end a plain scalar (and "{{" starts a template).
  if (s == "~" || text::has_escaped_char(s)) return true;
  if (s[0] == ' ' || s[0] == '\t' || text::ends_with_whitespace(s)) return true;
  if (s[0] == '-' && (s.size() == 1 || s[1] == ' ' || s[1] == '\t')) return true;
  if (s[0] == '?' || s[0] == ',') return true;
  if (starts_document_marker(s, '-') || starts_document_marker(s, '.')) return true;
  return s.find_first_of("[]{}") != std::string_view::npos;
}

std::string OutputNode::flatten(const OutputNode& node, const Metadata& metadata) {
  std::string out;
  flatten_into(node, out, metadata, metadata.root);
  return out;
}

void OutputNode::flatten_into(const OutputNode& node, std::string& out, const Metadata& metadata, const Node& meta) {
  if (const auto* raw = std::get_if<Raw>(&node.data)) {
    out += raw->text;
    return;
  }
  if (const auto* concat = std::get_if<Concat>(&node.data)) {
    for (const OutputNode& child : concat->nodes) flatten_into(child, out, metadata, meta);
    return;
  }
  const Struct& s = std::get<Struct>(node.data);
  if (s.prefix) flatten_into(*s.prefix, out, metadata, meta);
  std::vector<std::string_view> keys;
  keys.reserve(s.fields.size());
  for (const auto& field : s.fields) keys.push_back(field.first);
  const std::vector<std::string_view> order = metadata.field_order.reorder(s.type_name, keys);
  const std::string indent(2 * s.indent, ' ');
  for (size_t i = 0; i < order.size(); ++i) {
    const std::string_view key = order[i];
    const Node* key_meta = meta.child(key);
    if (key_meta && !key_meta->above.empty()) {
      if (i > 0) out += "\n\n";
      for (const MetadataItem& item : key_meta->above) {
        if (item.kind == MetadataItem::Kind::Comment) {
          for (std::string_view line : split_lines(item.text)) {
            out += indent;
            out += line.empty() ? "#" : "# ";
            out += line;
            out += '\n';
          }
        } else {
          append_template_line(out, item.text);
          out += '\n';
        }
      }
      out += indent;
    } else if (i == 0 && s.top_level) {
      // the document's first key starts where the prefix ended
    } else if (i == 0) {
      out += indent;
    } else {
      out += '\n';
      out += indent;
    }
    out += key;
    out += ':';
    auto field = std::find_if(s.fields.begin(), s.fields.end(), [&](const auto& f) { return f.first == key; });
    flatten_into(field->second, out, metadata, key_meta ? *key_meta : empty_node());
  }
}

Serializer::Serializer(std::string& writer, const Metadata& metadata)
    : writer_(writer),
      metadata_(metadata),
      unwritten_paths_(metadata.tracked_paths.begin(), metadata.tracked_paths.end()) {}

void Serializer::finish_document(OutputNode document) {
  if (const Node* node = current_node(); node && !node->trailing_templates.empty()) {
    out_ += '\n';  // the laid-out document does not end with a line feed
    for (const std::string& body : node->trailing_templates) {
      line_indent();
      append_template_line(out_, body);
      out_ += '\n';
      at_line_start_ = true;
    }
  }
  if (!unwritten_paths_.empty()) {
    throw Error::serialization(
        fmt::format("Metadata at the following paths was not written: {}", debug(unwritten_paths_)));
  }
  if (out_.empty()) {
    writer_ += OutputNode::flatten(document, metadata_);
    return;
  }
  OutputNode tree{OutputNode::Concat{}};
  auto& nodes = std::get<OutputNode::Concat>(tree.data).nodes;
  nodes.push_back(std::move(document));
  nodes.push_back(take());
  writer_ += OutputNode::flatten(tree, metadata_);
}

void Serializer::line_indent() {
  if (indent_ > 0 && at_line_start_) out_.append(indent_ * kIndentWidth, ' ');
  at_line_start_ = false;
}

void Serializer::write_above() {
  for (const MetadataItem& item : metadata_.root.above) {
    if (item.kind == MetadataItem::Kind::Comment) {
      for (std::string_view line : split_lines(item.text)) {
        line_indent();
        out_ += line.empty() ? "#" : "# ";
        out_ += line;
        out_ += '\n';
        at_line_start_ = true;
      }
    } else {
      line_indent();
      append_template_line(out_, item.text);
      out_ += '\n';
      at_line_start_ = true;
    }
  }
}

bool Serializer::write_template_value() {
  const Node* node = current_node();
  if (!node || !node->template_value) return false;
  for (const TemplatePart& part : node->template_value->parts) {
    if (part.kind == TemplatePart::Kind::Literal) {
      out_ += part.text;
    } else {
      append_template_line(out_, part.text);
    }
  }
  return true;
}

void Serializer::push_path(std::string_view key) {
  const Node* parent = current_node();
  const Node* node = parent ? parent->child(key) : nullptr;
  size_t bytes = key.size();
  if (!path_.empty()) {
    path_ += '.';
    ++bytes;
  }
  path_ += key;
  path_stack_.push_back(PathEntry{bytes, node});
  unwritten_paths_.erase(path_);
}

void Serializer::pop_path() {
  path_.resize(path_.size() - path_stack_.back().bytes);
  path_stack_.pop_back();
}

void Serializer::value_start() {
  if (after_key_) {
    out_ += ' ';
    after_key_ = false;
  }
  line_indent();
}

void Serializer::end_of_line_comment() {
  if (const Node* node = current_node(); node && node->tail) {
    out_ += "  # ";
    out_ += *node->tail;
  }
}

OutputNode Serializer::take() {
  OutputNode node{OutputNode::Raw{std::move(out_)}};
  out_.clear();
  return node;
}

Serializer::StructSerializer Serializer::start_record(std::string_view type_name) {
  StructSerializer s;
  if (after_key_) {
    end_of_line_comment();  // "key:  # note" above the nested record
    out_ += '\n';
    ++indent_;
    at_line_start_ = true;
    after_key_ = false;
    s.nested = true;
  }
  if (!out_.empty()) s.prefix = std::make_unique<OutputNode>(take());
  s.type_name = type_name;
  s.indent = indent_;
  return s;
}

void Serializer::skip_field(std::string_view key) {
  push_path(key);
  pop_path();
}

OutputNode Serializer::finish_record(StructSerializer&& s) {
  // Declared fields the record left out but whose keys carried a template in the file get
  // their template back. Those whose keys carried a tail comment ("uri:  # set me") come back
  // as an empty key with that comment: a left-out field (absent, false) reads back the same
  // from an empty value.
  const Node* node = current_node();
  const std::vector<std::string_view>* declared = metadata_.field_order.declared_fields(s.type_name);
  if (node && declared) {
    for (const auto& [key, child] : node->children) {
      if (!(child->template_value || child->tail) || s.written_keys.contains(key)) continue;
      if (std::find(declared->begin(), declared->end(), key) == declared->end()) continue;
      push_path(key);
      if (child->template_value) {
        out_ += ' ';
        write_template_value();
      }
      end_of_line_comment();
      s.fields.emplace_back(key, take());
      pop_path();
    }
  }
  if (s.nested) --indent_;
  OutputNode::Struct out;
  out.fields = std::move(s.fields);
  out.type_name = s.type_name;
  out.indent = s.indent;
  out.prefix = std::move(s.prefix);
  out.top_level = !s.nested;
  return OutputNode{std::move(out)};
}

OutputNode Serializer::write_string(std::string_view s) {
  // Our own reader refuses such a file, and other readers too.
  if (!utf8_valid(s)) throw Error::serialization(fmt::format("The value at {} is not valid UTF-8", path_));
  value_start();
  if (!write_template_value()) {
    const Node* node = current_node();
    const bool has_tail = node && node->tail;
    if (s.find('\n') != std::string_view::npos && !has_tail && literal_block_reads_back(s)) {
      out_ += s.back() == '\n' ? "|\n" : "|-\n";
      at_line_start_ = true;
      ++indent_;
      std::string_view rest = s;
      if (rest.back() == '\n') rest.remove_suffix(1);
      for (std::string_view line : split_lines(rest)) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        line_indent();
        out_ += line;
        out_ += '\n';
        at_line_start_ = true;
      }
      --indent_;
      at_line_start_ = true;
    } else if (s.empty()) {
      out_ += "\"\"";
    } else if (s.find('\n') != std::string_view::npos || string_needs_quotes(s)) {
      text::append_double_quoted(out_, s);
    } else {
      out_ += s;
    }
  }
  end_of_line_comment();
  return take();
}

OutputNode Serializer::write_none() {
  value_start();
  if (!write_template_value()) out_ += "null";
  end_of_line_comment();
  return take();
}

OutputNode Serializer::write_bool(bool b) {
  value_start();
  if (!write_template_value()) out_ += b ? "true" : "false";
  end_of_line_comment();
  return take();
}

}  // namespace vorn::yaml
