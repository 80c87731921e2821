// The tree of code objects of a module, mirroring the ones the interpreter creates for it:
// the module body at the root, below it class bodies, functions, lambdas, comprehensions (and
// on newer interpreters generic-parameter scopes and lazily evaluated type aliases). Children
// follow the order of the parent's constants, so the instrumentation can walk both in step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph_serde/mem/stable_alloc.h"
#include "graph_serde/mem/stable_vec.h"
#include "pgraph/code_unit.h"
#include "pgraph/source_file.h"

namespace vorn::py_source {

class CodeObject {
 public:
  // `source` gives positions in messages; it must outlive the tree.
  CodeObject(graph_serde::StableAlloc& arena, const pgraph::SourceFile* source, uint32_t start, uint32_t end,
             uint32_t number, bool in_function);
  CodeObject(CodeObject&&) noexcept = default;

  const pgraph::SourceFile* source;
  uint32_t start;
  uint32_t end;
  uint32_t number;
  bool in_function;
  std::vector<pgraph::CodeUnit*> units;  // ascending start offsets
  // Module-level values this code object reads where a probe can record the read
  // (`CodeUnit::line_reads`): the byte offset of each read, in the order resolved.
  struct Read {
    uint32_t offset;
    pgraph::SymbolCore* symbol;
  };
  std::vector<Read> reads;
  graph_serde::StableVec<graph_serde::StableBox<CodeObject>> children;

  // The unit holding byte offset `p`: the last unit starting at or before it (the first unit
  // for an offset before all of them). Without units: two warnings and nothing.
  std::optional<pgraph::CodeUnit*> unit_at_pos(uint32_t p) const;

  // Appends one line per code object of this subtree, labelled `label`, `label`.0, ...
  void print_subtree(std::string& out, const std::string& label) const;
};

// "Code tree for module <name>:\n<tree>" at info level.
void log_code_tree(std::string_view module_name, const CodeObject& root);

}  // namespace vorn::py_source
