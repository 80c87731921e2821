// The order in which a file wrote the keys of each record type, so that a rewrite keeps it.
//
// Recording (while a file is read): every mapping read as a record reports its keys; two
// neighbouring declared keys make an edge "first before second". `finalize` turns the edges
// of each type into one order (topological, ties by name). Ordering (while writing):
// `reorder` puts a record's keys into the learned order, unknown keys after it as given.
//
// Type names and field names are the record types' static names: the table keeps views of
// them, never copies, so they must outlive it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vorn::yaml {

class FieldOrder {
 public:
  // key -> keys found directly after it in some mapping of the type
  using Edges = std::unordered_map<std::string_view, std::unordered_set<std::string_view>>;

  // An empty table in the recording state.
  FieldOrder() : pending_edges_(std::in_place) {}

  // One mapping of a record type: its declared field names and its keys in file order.
  // Recording after `finalize`, or with a field list that differs from the type's first
  // one, is a broken invariant and stops the process.
  void record(std::string_view type_name, std::span<const std::string_view> declared_fields,
              std::span<const std::string> keys);

  // Computes the learned order of every recorded type; ends recording. Idempotent.
  void finalize();

  // The keys in writing order: the learned positions first (stable), the others after them
  // in the given order. Nothing is added or removed.
  std::vector<std::string_view> reorder(std::string_view type_name, std::span<const std::string_view> keys) const;

  // The declared field names reported for the type, or null when it was never recorded.
  const std::vector<std::string_view>* declared_fields(std::string_view type_name) const;
  // The learned order of the type, or null when it has none.
  const std::vector<std::string_view>* learned_order(std::string_view type_name) const;
  bool finalized() const { return !pending_edges_.has_value(); }

  // Every key that has an edge, in an order where among the keys whose predecessors are
  // placed the name that sorts first comes first; a cycle still places every key (fewest
  // unplaced predecessors first).
  static std::vector<std::string_view> topological_sort(const Edges& edges);

 private:
  std::unordered_map<std::string_view, std::vector<std::string_view>> learned_orders_;
  std::unordered_map<std::string_view, std::vector<std::string_view>> declared_fields_;
  std::optional<std::unordered_map<std::string_view, Edges>> pending_edges_;
};

}  // namespace vorn::yaml
