// Component-wise comparison and hashing of file-system paths, as the stable maps key them
// (graph_serde::path_components_equal / hash_key), plus component iteration.
//
// A path's components are the runs of bytes between "/" separators. Repeated separators,
// a trailing separator and "." runs after a separator do not count; a leading "." run does,
// and so does whether the path starts at the file-system root: "/a" and "a" are different
// paths (they hash alike, which is harmless).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "graph_serde/mem/stable_map.h"

namespace vorn::lpath {

// Calls `fn(run)` for each component run of `path`, in order.
template <class Fn>
void for_each_component(std::string_view path, Fn&& fn) {
  size_t i = 0;
  const size_t n = path.size();
  while (i < n) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && path[j] != '/') ++j;
    std::string_view run = path.substr(i, j - i);
    // A "." run is skipped only when a separator precedes it.
    if (!(run == "." && i > 0)) fn(run);
    i = j;
  }
}

inline bool path_has_root(std::string_view path) { return !path.empty() && path[0] == '/'; }

// Equal when both or neither start at the root and the component runs are equal.
inline bool path_components_equal(std::string_view a, std::string_view b) {
  return graph_serde::path_components_equal(graph_serde::PathView(a), graph_serde::PathView(b));
}

// Agrees with path_components_equal; the root does not take part.
inline uint64_t path_components_hash(std::string_view path) { return graph_serde::hash_key(graph_serde::PathView(path)); }

// "a/b" from a path's components after the first `skip`, joined by "/".
std::string join_components_after(std::string_view path, size_t skip);

}  // namespace vorn::lpath
