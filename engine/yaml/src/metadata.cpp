/*
 * Stores comments, templates and tails in a tree of nodes addressed by paths. The adding methods
 * first note the path's text in `tracked_paths`, then create the missing nodes down to the target
 * and fill in one field there. Lookups walk the same steps but create nothing.
 */
#include "yaml/metadata.h"

#include <fmt/format.h>

namespace vorn::yaml {

namespace path {

std::string Segment::path_str() const {
  if (const auto* k = std::get_if<Key>(&data_)) return k->key;
  if (std::holds_alternative<AnyItem>(data_)) return "[]";
  const auto& by = std::get<ItemBy>(data_);
  return fmt::format("[{}={}]", by.attr, by.value);
}

// Key jobs, ItemBy id x, Key port gives "jobs.[id=x].port".
std::string to_path_string(std::span<const Segment> path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += '.';
    out += path[i].path_str();
  }
  return out;
}

}  // namespace path

namespace {

// The children key of a Key or ItemBy step.
std::string child_key(const path::Segment& segment) {
  // The segment must not be AnyItem, for which `std::get` below would throw; callers test
  // `is_any_item` first.
  if (const auto* k = std::get_if<path::Segment::Key>(&segment.data())) return k->key;
  const auto& by = std::get<path::Segment::ItemBy>(segment.data());
  return fmt::format("{}={}", by.attr, by.value);
}

bool is_any_item(const path::Segment& segment) {
  return std::holds_alternative<path::Segment::AnyItem>(segment.data());
}

}  // namespace

const Node* Node::find(const path::Segment& segment) const {
  // AnyItem has its own slot and does not search the items stored under "attr=value".
  if (is_any_item(segment)) return item.get();
  return child(child_key(segment));
}

const Node* Node::child(std::string_view key) const {
  auto it = children.find(std::string(key));
  return it == children.end() ? nullptr : it->second.get();
}

// Ending the recording at once means `record` on this table would stop the process until another
// table replaces it.
Metadata::Metadata() { field_order.finalize(); }

Node& Metadata::get_or_create(std::span<const path::Segment> path) {
  Node* node = &root;
  for (const path::Segment& segment : path) {
    // A reference to the owning slot, so that the new node below is hung into the tree itself.
    std::unique_ptr<Node>& next = is_any_item(segment) ? node->item : node->children[child_key(segment)];
    if (!next) next = std::make_unique<Node>();
    node = next.get();
  }
  // The root for an empty path. This method does not track the path; the callers below do so
  // themselves.
  return *node;
}

const Node* Metadata::find(std::span<const path::Segment> path) const {
  const Node* node = &root;
  for (const path::Segment& segment : path) {
    node = node->find(segment);
    if (!node) return nullptr;
  }
  return node;
}

void Metadata::track_path(std::span<const path::Segment> path) { tracked_paths.insert(path::to_path_string(path)); }

void Metadata::add_comment_above(std::span<const path::Segment> path, std::string text) {
  track_path(path);
  // Appends, so repeated calls on one path keep their order, while the path is tracked once.
  get_or_create(path).above.push_back(MetadataItem{MetadataItem::Kind::Comment, std::move(text)});
}

void Metadata::add_template_above(std::span<const path::Segment> path, std::string body) {
  track_path(path);
  get_or_create(path).above.push_back(MetadataItem{MetadataItem::Kind::Template, std::move(body)});
}

void Metadata::set_template_value(std::span<const path::Segment> path, TemplateString value) {
  track_path(path);
  // Replaces an earlier value, unlike the lists of lines above an entry.
  get_or_create(path).template_value = std::move(value);
}

void Metadata::set_tail(std::span<const path::Segment> path, std::string text) {
  track_path(path);
  get_or_create(path).tail = std::move(text);
}

void Metadata::add_trailing_template(std::span<const path::Segment> path, std::string body) {
  track_path(path);
  get_or_create(path).trailing_templates.push_back(std::move(body));
}

void Metadata::add_field_comments(std::span<const FieldComment> comments) { add_field_comments_at({}, comments); }

void Metadata::add_field_comments_at(std::span<const path::Segment> prefix, std::span<const FieldComment> comments) {
  path::Path p(prefix.begin(), prefix.end());
  // Reserves the last step, which the loop overwrites for each field: prefix server and field port
  // address "server.port". With an empty table nothing is added.
  p.push_back(path::Segment::key({}));
  for (const FieldComment& c : comments) {
    p.back() = path::Segment::key(std::string(c.field));
    add_comment_above(p, std::string(c.text));
  }
}

}  // namespace vorn::yaml
