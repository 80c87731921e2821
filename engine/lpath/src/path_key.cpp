/*
 * Rebuilds a relative path from the components after the first few, without repeated separators or
 * inner "." runs.
 */
#include "lpath/path_key.h"

namespace vorn::lpath {

std::string join_components_after(std::string_view path, size_t skip) {
  std::string out;
  size_t index = 0;
  for_each_component(path, [&](std::string_view run) {
    if (index++ < skip) return;
    if (!out.empty()) out.push_back('/');
    out.append(run);
  });
  return out;
}

}  // namespace vorn::lpath
