/*
 * Finds the code unit for a byte offset within one code object, and prints the tree of code
 * objects for the log. Both use the offsets held in the objects and turn to the source file for
 * readable positions and ranges.
 */
#include "py_source/code_object.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"

namespace vorn::py_source {

CodeObject::CodeObject(graph_serde::StableAlloc& arena, const pgraph::SourceFile* source, uint32_t start,
                       uint32_t end, uint32_t number, bool in_function)
    : source(source), start(start), end(end), number(number), in_function(in_function), children(arena) {}

std::optional<pgraph::CodeUnit*> CodeObject::unit_at_pos(uint32_t p) const {
  if (units.empty()) {
    const pgraph::LineCol lc = source->get_line_col(pgraph::SourceOffset(p));
    log::warn("py", "Unit not found: {}",
              fmt::format("File \"{}\", line {}, col {}", source->path().string(), lc.line, lc.col));
    log::warn("py", "  Code: {}", source->format_range(pgraph::SourceOffset(start), pgraph::SourceOffset(end)));
    return std::nullopt;
  }
  // Finds the first unit starting after `p`, then steps back one, which relies on ascending
  // starts. With starts 0, 10, 20, both 10 and 15 give the unit at 10.
  auto it = std::upper_bound(units.begin(), units.end(), p,
                             [](uint32_t pos, const pgraph::CodeUnit* u) { return pos < u->start.value; });
  if (it == units.begin()) return units.front();
  return *(it - 1);
}

void CodeObject::print_subtree(std::string& out, const std::string& label) const {
  fmt::format_to(std::back_inserter(out), "{} code object #{}: {}\n", label, number,
                 source->format_range(pgraph::SourceOffset(start), pgraph::SourceOffset(end)));
  size_t i = 0;
  // Labels grow by child index, so the third child of the root's second child is "0.1.2".
  for (auto it = children.iter(); it != std::default_sentinel; ++it, ++i) {
    (*it)->print_subtree(out, fmt::format("{}.{}", label, i));
  }
}

void log_code_tree(std::string_view module_name, const CodeObject& root) {
  std::string text;
  root.print_subtree(text, "0");
  log::info("py", "Code tree for module {}:\n{}", module_name, text);
}

}  // namespace vorn::py_source
