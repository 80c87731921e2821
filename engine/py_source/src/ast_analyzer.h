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
#include "live/name_chain.h"
#include "pgraph/code_unit.h"
#include "pgraph/module.h"
#include "pgraph/source_file.h"
#include "py_source/code_object.h"
#include "py_source/py_parser.h"

namespace vorn::py_source {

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

// How an expression is used by its parent; queued with every name or chain use.
// `__name__`: a name the interpreter or class machinery reads by itself, so no class-level
// rule keyed by attribute names covers it.
inline bool is_dunder_name(std::string_view n) { return n.size() > 4 && n.starts_with("__") && n.ends_with("__"); }

enum class UseTag : uint8_t {
  Assigned = 0,          // an assignment or `del` target
  Bound = 1,             // a bound variable (never queued)
  Operation = 2,         // an operand; the operation is named
  Called = 3,
  Value = 4,             // passed or stored as a value
  Annotation = 5,
  Iterated = 6,
  ExprStmt = 7,          // an expression statement
  CalledInExprStmt = 8,  // the function of a call that is an expression statement
  NamespaceRead = 9,     // the object whose attributes `vars(x)` reads (besides its Value use)
  StoredOnFirstRead = 10,  // a `cached_property`'s own name (`cls.name`), which its first read stores
};
struct UseContext {
  UseTag tag = UseTag::Value;
  const char* op = nullptr;  // Operation: "bool", "mathop", "unary", "cmp", "index", ...

  static constexpr UseContext operation(const char* name) { return {UseTag::Operation, name}; }
};

// Receives the pass's import statements and name bindings, with the block state and the unit
// they belong to, in source order. Scopes nest: every enter is matched by one exit.
class ImportSink {
 public:
  virtual ~ImportSink() = default;
  virtual void on_import(ImportStmt stmt, BlockState state, pgraph::CodeUnit& unit) = 0;
  // A class (kind 2) or function (kind 3) body begins or ends: its imports bind there. The
  // statement's start, block state and unit are the definition's own; `bind_name` is false
  // when the definition's name is not bound (type-checking blocks, annotations).
  virtual void enter_body(uint8_t /*kind*/, std::string_view /*name*/, pgraph::SourceOffset /*start*/,
                          BlockState /*state*/, pgraph::CodeUnit& /*unit*/, bool /*bind_name*/ = true) {}
  virtual void exit_body() {}
  // A lambda (kind 4) or comprehension generator (kind 5) scope.
  virtual void enter_scope(uint8_t /*kind*/, pgraph::SourceRange /*range*/) {}
  virtual void exit_scope() {}
  // The positional bases of the class whose body was just entered.
  virtual void class_bases(live::ClassStmt /*bases*/) {}

  // A name or attribute chain used in the current scope (never with context Bound).
  virtual void on_use(UseTag /*tag*/, pgraph::CodeUnit& /*unit*/, live::NameChain /*chain*/) {}
  // A module-level statement writes its module's namespace at run time (`locals().update(…)`,
  // `exec(code)`): it may bind any name.
  virtual void namespace_written(pgraph::CodeUnit& /*unit*/) {}
  // An assignment target name; `value` is the assigned value, when there is one.
  virtual void bind_target(std::string_view /*name*/, bool /*definition*/, bool /*walrus*/, pgraph::SourceOffset /*pos*/,
                           const live::ValueExpr* /*value*/, BlockState /*state*/, pgraph::CodeUnit& /*unit*/) {}
  // An attribute target `object.attr` (object a name or a chain rooted at one).
  virtual void bind_attr_target(const live::NameChain& /*object*/, std::string_view /*attr*/,
                                pgraph::SourceOffset /*pos*/, BlockState /*state*/, pgraph::CodeUnit& /*unit*/) {}
  // A parameter, `nonlocal`, `except ... as` or pattern capture name: a plain value.
  virtual void bind_local(std::string_view /*name*/, pgraph::SourceOffset /*pos*/, BlockState /*state*/,
                          pgraph::CodeUnit& /*unit*/) {}
  // A name of a `global` statement at `range`.
  virtual void bind_global(std::string_view /*name*/, pgraph::SourceRange /*range*/, pgraph::CodeUnit& /*unit*/) {}
  // An item of a registry (a dict display of registry shape): its unit, the unit holding the
  // display and where the item's value starts.
  virtual void registry_element(pgraph::CodeUnit& /*item*/, pgraph::CodeUnit& /*container*/,
                                pgraph::SourceOffset /*value_start*/) {}
  // The names of the module's last constant `__all__`, at the end of the pass; `last` is the
  // last statement visited.
  virtual void exported(const std::vector<std::string_view>& /*names*/, pgraph::SourceRange /*last*/) {}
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

}  // namespace vorn::py_source
