/*
 * Renders a logical path as text and hashes it from its interned root's address and its relative
 * path's components.
 */
#include "lpath/logical_path.h"

#include <bit>

#include "base/utf8.h"

namespace vorn::lpath {

std::string LogicalPath::display() const { return fmt::format("{}:{}", root.display(), utf8_lossy(rel_path)); }

size_t LogicalPath::hash() const {
  // The root's identity first, then the components.
  auto root_bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(root.get())) * 0x9E3779B97F4A7C15ULL;
  // Rotation brings the product's high bits down into the low ones.
  return static_cast<size_t>(std::rotl(root_bits, 29) ^ path_components_hash(rel_path));
}

}  // namespace vorn::lpath
