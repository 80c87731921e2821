/*
 * Learns in which order a file writes each record type's keys and applies that order to other key
 * lists. `record` gathers edges between neighbouring keys, `finalize` sorts them once per type and
 * ends the recording, and `reorder` then looks positions up in the result. Before `finalize` there
 * are no learned orders, so `reorder` gives the keys back as they came.
 */
#include "yaml/field_order.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/error.h"

namespace vorn::yaml {

void FieldOrder::record(std::string_view type_name, std::span<const std::string_view> declared,
                        std::span<const std::string> keys) {
  if (auto it = declared_fields_.find(type_name); it != declared_fields_.end()) {
    // Compared position by position, so the same names declared in another order conflict too.
    if (!std::equal(it->second.begin(), it->second.end(), declared.begin(), declared.end())) {
      fatal(fmt::format("Conflicting type definitions for '{}': different field sets", type_name));
    }
  } else {
    declared_fields_.emplace(type_name, std::vector<std::string_view>(declared.begin(), declared.end()));
  }

  // Each key becomes the matching declared name (a view of static storage) or a gap.
  std::vector<std::optional<std::string_view>> matched;
  matched.reserve(keys.size());
  for (const std::string& key : keys) {
    // Keeps the declared view, not the key: the edges outlive the caller's key strings.
    auto it = std::find(declared.begin(), declared.end(), key);
    matched.push_back(it == declared.end() ? std::nullopt : std::optional(*it));
  }

  if (!pending_edges_) fatal("Cannot record order after finalize()");
  // Makes an entry even for a mapping without edges, so the type later has a learned order, though
  // an empty one.
  Edges& edges = (*pending_edges_)[type_name];
  for (size_t i = 1; i < matched.size(); ++i) {
    // A gap breaks the chain: keys a, x, b with x undeclared give no edge from a to b.
    if (matched[i - 1] && matched[i]) edges[*matched[i - 1]].insert(*matched[i]);
  }
}

void FieldOrder::finalize() {
  if (!pending_edges_) return;
  auto pending = std::move(*pending_edges_);
  // The empty optional is what marks the table as finalized.
  pending_edges_.reset();
  for (const auto& [type_name, edges] : pending) learned_orders_[type_name] = topological_sort(edges);
}

// Repeatedly takes the key with the fewest unplaced predecessors. Edges b->a and c->a start with a
// at 2, b and c at 0, and give b, c, a. In the cycle a->b, b->a both start at 1, so the name
// decides and a comes first.
std::vector<std::string_view> FieldOrder::topological_sort(const Edges& edges) {
  std::map<std::string_view, size_t> in_degree;  // every node, sorted by name
  for (const auto& [from, targets] : edges) {
    // Leaves the count alone if the key was already met as a target.
    in_degree.try_emplace(from, 0);
    for (std::string_view to : targets) ++in_degree[to];
  }
  std::vector<std::string_view> candidates;
  for (const auto& [node, degree] : in_degree) candidates.push_back(node);

  std::vector<std::string_view> result;
  result.reserve(candidates.size());
  while (!candidates.empty()) {
    // Sorted anew each round, since placing a key lowers the counts of its targets.
    std::stable_sort(candidates.begin(), candidates.end(), [&](std::string_view a, std::string_view b) {
      const size_t da = in_degree[a];
      const size_t db = in_degree[b];
      return da != db ? da < db : a < b;
    });
    const std::string_view next = candidates.front();
    candidates.erase(candidates.begin());
    result.push_back(next);
    if (auto it = edges.find(next); it != edges.end()) {
      for (std::string_view to : it->second) {
        size_t& degree = in_degree[to];
        if (degree > 0) --degree;
      }
    }
  }
  return result;
}

// With the learned order b, a the keys x, a, b come out as b, a, x. A declared key that never had
// a declared neighbour has no learned position and is treated like x.
std::vector<std::string_view> FieldOrder::reorder(std::string_view type_name,
                                                  std::span<const std::string_view> keys) const {
  std::vector<std::string_view> out(keys.begin(), keys.end());
  auto it = learned_orders_.find(type_name);
  if (it == learned_orders_.end()) return out;
  const std::vector<std::string_view>& order = it->second;
  std::vector<std::string_view> placed;
  std::vector<std::pair<size_t, std::string_view>> positioned;
  for (std::string_view key : keys) {
    auto pos = std::find(order.begin(), order.end(), key);
    if (pos == order.end()) {
      placed.push_back(key);
    } else {
      positioned.emplace_back(static_cast<size_t>(pos - order.begin()), key);
    }
  }
  std::stable_sort(positioned.begin(), positioned.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  out.clear();
  for (const auto& [pos, key] : positioned) out.push_back(key);
  out.insert(out.end(), placed.begin(), placed.end());
  return out;
}

const std::vector<std::string_view>* FieldOrder::declared_fields(std::string_view type_name) const {
  auto it = declared_fields_.find(type_name);
  return it == declared_fields_.end() ? nullptr : &it->second;
}

const std::vector<std::string_view>* FieldOrder::learned_order(std::string_view type_name) const {
  auto it = learned_orders_.find(type_name);
  return it == learned_orders_.end() ? nullptr : &it->second;
}

}  // namespace vorn::yaml
