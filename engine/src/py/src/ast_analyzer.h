// The analysis pass over one parsed module: writes the module's normalized text, cuts it into
// code units (one per top-level statement, per statement of class bodies and of conditional,
// try and with blocks outside functions, per registry item and one after each registry),
// gives every unit its flags and content hash (a class unit chains its body's units), and
// builds the module's code-object tree. Name binding hooks into the same pass.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph_serde/mem/stable_alloc.h"
#include "pgraph/code_unit.h"
#include "pgraph/module.h"
#include "pgraph/source_file.h"
#include "py/code_object.h"
#include "py/py_parser.h"

namespace vorn::py {

// The interpreter version the module is analysed for (code-object layout differs).
struct PyVersion {
  uint8_t major = 3;
  uint8_t minor = 11;
  friend constexpr auto operator<=>(PyVersion, PyVersion) = default;
};

// Block states of the pass.
enum class BlockState : uint8_t {
  Top = 0,
  TryBody = 1,
  Conditional = 2,
  FunctionBody = 3,
  LoopBody = 4,
  MainBlock = 5,
  TypeChecking = 6,
  Annotation = 7,
};

// An import statement as binding needs it, without its syntax tree (deferred statements
// outlive the tree). `import a.b as c`: one alias {"a.b", "c"}, no module, not `from`.
// `from ..m import x, *`: level 2, module "m", aliases {"x"} and {"*"}.
struct ImportAlias {
  std::string name;
  std::optional<std::string> as_name;
  pgraph::SourceOffset start;
};
struct ImportStmt {
  pgraph::SourceRange range;
  bool module_scope = true;  // not inside a class or function body
  bool from = false;
  uint32_t level = 0;
  std::optional<std::string> module;
  std::vector<ImportAlias> aliases;
};

// Receives every import statement of the pass, with the block state and the unit it
// belongs to, in source order.
class ImportSink {
 public:
  virtual ~ImportSink() = default;
  virtual void on_import(ImportStmt stmt, BlockState state, pgraph::CodeUnit& unit) = 0;
  // A class (kind 2) or function (kind 3) body begins or ends: its imports bind there. The
  // statement's start, block state and unit are the definition's own.
  virtual void enter_body(uint8_t /*kind*/, std::string_view /*name*/, pgraph::SourceOffset /*start*/,
                          BlockState /*state*/, pgraph::CodeUnit& /*unit*/) {}
  virtual void exit_body() {}
};

// What the pass needs of its module. The module's units must be empty; `root` is the module's
// root code object (range 0..0) and `next_code_number` its code-object counter.
struct AnalysisModule {
  graph_serde::StableAlloc& arena;
  pgraph::SourceModuleCore& core;
  const pgraph::SourceFile& source;  // the parsed text
  CodeObject& root;
  PyVersion version;
  uint32_t next_code_number = 1;
  ImportSink* imports = nullptr;  // none: import statements only shape the text
};

class AstAnalyzer {
 public:
  // Creates unit 0 (offset 0, line 1, flags 0) as current and statement unit.
  explicit AstAnalyzer(AnalysisModule& module);
  ~AstAnalyzer();
  AstAnalyzer(const AstAnalyzer&) = delete;
  AstAnalyzer& operator=(const AstAnalyzer&) = delete;

  // Visits every top-level statement and finalizes the last unit. A refused parse hashes the
  // raw text into unit 0 so that edits still change it.
  void visit_ast(const ParsedModule& parsed);

  // The normalized text written so far (the root writer's buffer).
  const std::string& text() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::py
