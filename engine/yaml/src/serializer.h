// The writer: a described record (record.h) as YAML text, with a Metadata at hand.
//
// Two phases. Serializing turns every value into a piece of finished text (Raw) and every
// record into a Struct node listing its fields in the order it wrote them. Laying out then
// walks that tree: each record's keys go into the learned order (FieldOrder), comment and
// template lines go above their keys, and keys are indented two blanks per level:
//
//   Struct{prefix: Raw("# top\n"), fields: [project: Struct{fields: [uri: Raw(" x  # tail")]}]}
//     -> "# top\nproject:\n  uri: x  # tail"
//
// Metadata at a path that the record never reached is an error ("Metadata at the following
// paths was not written: {}"), and on any error nothing reaches the output buffer.
//
// Strings are written plain only when they read back as the same string; otherwise
// double-quoted, or as a literal block when they hold line feeds and the block reads back.
// Characters other readers refuse or take for line breaks (controls, DEL, U+0085, U+2028,
// U+2029) are written only as escapes; a value that is not valid UTF-8 is refused. Line
// breaks are always "\n", also when the file read had "\r\n". A templated value is written
// as its parts, which hold the text as it was read: blanks, quotes and all.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/fmt_util.h"
#include "yaml/error.h"
#include "yaml/metadata.h"
#include "yaml/record.h"

namespace vorn::yaml {

struct OutputNode {
  struct Raw {
    std::string text;
  };
  struct Struct {
    std::vector<std::pair<std::string, OutputNode>> fields;
    std::string_view type_name;
    size_t indent = 0;
    std::unique_ptr<OutputNode> prefix;
    bool top_level = false;
  };
  struct Concat {
    std::vector<OutputNode> nodes;
  };
  std::variant<Raw, Struct, Concat> data;

  // Lays the tree out into text, starting at the Metadata's root.
  static std::string flatten(const OutputNode& node, const Metadata& metadata);
  // Lays `node` out at the end of `out`; `meta` is the metadata node of the node's path
  // (its children give the comment and template lines above each key).
  static void flatten_into(const OutputNode& node, std::string& out, const Metadata& metadata, const Node& meta);
};

// Does a non-empty single-line string need double quotes? True for the system's quoting
// rules (indicator first characters, boolean and null words, numbers, ":" or "#" anywhere)
// and for every other string that would not read back unchanged if written plain.
bool string_needs_quotes(std::string_view s);

class Serializer {
 public:
  Serializer(std::string& writer, const Metadata& metadata);

  // Writes the record and appends the text to the writer; throws yaml::Error. Uses up the
  // serializer.
  template <Described T>
  void serialize_value(const T& record) &&;

  // The record-level steps, as the templates below use them.
  struct StructSerializer {
    std::vector<std::pair<std::string, OutputNode>> fields;
    std::unique_ptr<OutputNode> prefix;
    std::string_view type_name;
    std::set<std::string, std::less<>> written_keys;
    size_t indent = 0;
    bool nested = false;
  };
  StructSerializer start_record(std::string_view type_name);
  template <class M>
  void write_field(StructSerializer& s, std::string_view key, const M& value);
  void skip_field(std::string_view key);
  OutputNode finish_record(StructSerializer&& s);
  OutputNode write_string(std::string_view s);
  OutputNode write_none();
  OutputNode write_bool(bool b);
  template <class M>
  OutputNode write_value(const M& value);

 private:
  template <Described T>
  OutputNode write_record(const T& record);
  void finish_document(OutputNode document);
  void write_above();
  bool write_template_value();
  void push_path(std::string_view key);
  void pop_path();
  const Node* current_node() const { return path_stack_.empty() ? &metadata_.root : path_stack_.back().node; }
  void line_indent();
  void value_start();
  void end_of_line_comment();
  OutputNode take();

  struct PathEntry {
    size_t bytes;      // what the segment added to path_
    const Node* node;  // its metadata node, if any
  };

  static constexpr size_t kIndentWidth = 2;

  std::string out_;  // pending text, taken into Raw nodes
  std::vector<PathEntry> path_stack_;
  std::string path_;
  std::string& writer_;
  const Metadata& metadata_;
  std::set<std::string> unwritten_paths_;  // sorted, so the report is stable
  size_t indent_ = 0;
  bool at_line_start_ = true;
  bool after_key_ = false;
};

template <Described T>
void Serializer::serialize_value(const T& record) && {
  unwritten_paths_.erase(std::string());
  write_above();
  finish_document(write_record(record));
}

template <Described T>
OutputNode Serializer::write_record(const T& record) {
  StructSerializer s = start_record(Record<T>::name);
  for_each_field<T>([&](const auto& f, size_t) {
    const auto& member = record.*(f.member);
    if (f.skip_pred && f.skip_pred(member)) {
      skip_field(f.name);
    } else {
      write_field(s, f.name, member);
    }
  });
  return finish_record(std::move(s));
}

template <class M>
void Serializer::write_field(StructSerializer& s, std::string_view key, const M& value) {
  s.written_keys.emplace(key);
  push_path(key);
  at_line_start_ = false;
  after_key_ = true;
  OutputNode node = write_value(value);
  s.fields.emplace_back(std::string(key), std::move(node));
  pop_path();
}

template <class M>
OutputNode Serializer::write_value(const M& value) {
  if constexpr (std::is_same_v<M, std::string>) {
    return write_string(value);
  } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    return value ? write_string(*value) : write_none();
  } else if constexpr (std::is_same_v<M, bool>) {
    return write_bool(value);
  } else if constexpr (std::is_same_v<M, std::chrono::nanoseconds>) {
    return write_string(format_duration_human(value));
  } else if constexpr (std::is_same_v<M, std::optional<std::chrono::nanoseconds>>) {
    return value ? write_string(format_duration_human(*value)) : write_none();
  } else if constexpr (Described<M>) {
    return write_record(value);
  } else {
    static_assert(sizeof(M) == 0, "no YAML writer for this field type");
  }
}

}  // namespace vorn::yaml
