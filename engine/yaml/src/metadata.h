// What a value tree cannot hold but a rewrite must put back: comment and template lines
// above entries, end-of-line comments, templated values and the learned key order.
//
// A tree of Nodes addressed by paths that mirror the file's keys and sequence items:
//
//   root ──children["listen"]──> Node ──children["port"]──> Node {above, tail, ...}
//        ──children["jobs"]────> Node ──children["id=x"]──> Node     (ItemBy id x)
//                                     ──item──────────────> Node     (AnyItem)
//
// Every path that receives metadata is also recorded by its text in `tracked_paths`; the
// writer removes the paths it reaches and refuses to write when any remain.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "yaml/field_order.h"

namespace vorn::yaml {

namespace path {

// One step of a path: Key(text), AnyItem (the item of a one-item sequence, or any item of a
// flow sequence) or ItemBy(attr, value) (the item whose "id" or "name" has that value).
class Segment {
 public:
  struct Key {
    std::string key;
    bool operator==(const Key&) const = default;
  };
  struct AnyItem {
    bool operator==(const AnyItem&) const = default;
  };
  struct ItemBy {
    std::string attr;
    std::string value;
    bool operator==(const ItemBy&) const = default;
  };

  static Segment key(std::string k) { return Segment(Key{std::move(k)}); }
  static Segment any_item() { return Segment(AnyItem{}); }
  static Segment item_by(std::string attr, std::string value) {
    return Segment(ItemBy{std::move(attr), std::move(value)});
  }

  // Key(k) -> k; AnyItem -> "[]"; ItemBy -> "[attr=value]".
  std::string path_str() const;

  const std::variant<Key, AnyItem, ItemBy>& data() const { return data_; }
  bool operator==(const Segment&) const = default;

 private:
  explicit Segment(std::variant<Key, AnyItem, ItemBy> data) : data_(std::move(data)) {}
  std::variant<Key, AnyItem, ItemBy> data_;
};

using Path = std::vector<Segment>;

// The segments' texts joined by "." (nothing escaped); "" for the root.
std::string to_path_string(std::span<const Segment> path);

}  // namespace path

struct MetadataItem {
  enum class Kind : uint8_t { Comment, Template };
  Kind kind;
  std::string text;  // a comment without "#", trimmed; a template body without the braces
  bool operator==(const MetadataItem&) const = default;
};

struct TemplatePart {
  enum class Kind : uint8_t { Literal, Template };
  Kind kind;
  std::string text;  // literal text written unchanged, or a body written inside "{{" "}}"
  bool operator==(const TemplatePart&) const = default;
};

struct TemplateString {
  std::vector<TemplatePart> parts;
  bool operator==(const TemplateString&) const = default;
};

struct Node {
  std::vector<MetadataItem> above;                 // lines above the entry, in file order
  std::vector<std::string> trailing_templates;     // template lines after the document (root)
  std::optional<std::string> tail;                 // the comment at the end of the entry's line
  std::optional<TemplateString> template_value;    // the entry's templated value
  std::map<std::string, std::unique_ptr<Node>> children;  // Key k -> k, ItemBy -> "attr=value"
  std::unique_ptr<Node> item;                      // the AnyItem child

  // The child for one step, or null.
  const Node* find(const path::Segment& segment) const;
  const Node* child(std::string_view key) const;
};

// A field's explanatory comment, for attaching a table of them (see add_field_comments).
struct FieldComment {
  std::string_view field;
  std::string_view text;  // may hold line feeds: one comment line each
};

class Metadata {
 public:
  // Empty, with an empty field order that is already finalized (it leaves orders unchanged).
  Metadata();

  Node& get_or_create(std::span<const path::Segment> path);
  const Node* find(std::span<const path::Segment> path) const;

  void track_path(std::span<const path::Segment> path);
  void add_comment_above(std::span<const path::Segment> path, std::string text);
  void add_template_above(std::span<const path::Segment> path, std::string body);
  void set_template_value(std::span<const path::Segment> path, TemplateString value);
  void set_tail(std::span<const path::Segment> path, std::string text);
  // A template line after the document's value, kept at the node of `path`.
  void add_trailing_template(std::span<const path::Segment> path, std::string body);

  // Puts each comment of the table above its field's key at the top level, or below `prefix`.
  void add_field_comments(std::span<const FieldComment> comments);
  void add_field_comments_at(std::span<const path::Segment> prefix, std::span<const FieldComment> comments);

  Node root;
  FieldOrder field_order;
  std::unordered_set<std::string> tracked_paths;
};

}  // namespace vorn::yaml
