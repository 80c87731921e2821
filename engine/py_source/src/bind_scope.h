// The binding context of a statement (module, scope, unit, block state) and the binding of
// names in it: every name the analysis binds, and the names of import statements.
#pragma once

#include <string_view>
#include <vector>

#include "live/scope.h"
#include "live/symbol.h"
#include "pgraph/code_unit.h"
#include "pgraph/source_file.h"
#include "py_source/ast_analyzer.h"

namespace vorn::py_source {

struct PySourceModule;
struct PyModuleRef;

// A small value: deferred statements keep a copy. `deferred` is set for statements bound at
// the end of the outermost load; it silences the rebinding message.
struct PyBindScope {
  PySourceModule* module;
  live::Scope* scope;
  pgraph::CodeUnit* unit;
  BlockState state;

  // Binds `name` (a walrus value in the nearest scope that is not a comprehension; a member
  // of a symbol bound to a module or the like takes that binding, one step).
  live::Symbol& bind_sym(bool deferred, std::string_view name, live::SymbolBinding binding,
                         pgraph::SourceOffset pos) const;
  void handle_import(bool deferred, const ImportStmt& stmt) const;
  void handle_import_from(bool deferred, const ImportStmt& stmt) const;
  // Binds one name of a from-import whose module was found.
  live::Symbol& add_import_from(bool deferred, std::string_view target, PyModuleRef from, std::string_view name,
                                pgraph::SourceRange range) const;

 private:
  void star_import(bool deferred, PyModuleRef from, std::string_view module_name, pgraph::SourceRange range) const;
};

// What the analysis pass of one module hands over, bound into the live session: import
// statements (now, or queued for the end of the outermost load when deferred or when the
// analysis nesting reached its cap), scopes, names, attribute targets, `global` statements,
// queued uses, class bases and the check of `__all__`.
class AnalysisBinder : public ImportSink {
 public:
  explicit AnalysisBinder(PySourceModule& m) : m_(m) {}

  void on_import(ImportStmt stmt, BlockState state, pgraph::CodeUnit& unit) override;
  void enter_body(uint8_t kind, std::string_view name, pgraph::SourceOffset start, BlockState state,
                  pgraph::CodeUnit& unit, bool bind_name) override;
  void exit_body() override { scopes_.pop_back(); }
  void enter_scope(uint8_t kind, pgraph::SourceRange range) override;
  void exit_scope() override { scopes_.pop_back(); }
  void class_bases(live::ClassStmt bases) override;
  void registry_element(pgraph::CodeUnit& item, pgraph::CodeUnit& container, pgraph::SourceOffset value_start) override;
  void on_use(UseTag tag, pgraph::CodeUnit& unit, live::NameChain chain) override;
  void namespace_written(pgraph::CodeUnit& unit) override;
  void bind_target(std::string_view name, bool definition, bool walrus, pgraph::SourceOffset pos,
                   const live::ValueExpr* value, BlockState state, pgraph::CodeUnit& unit) override;
  void bind_attr_target(const live::NameChain& object, std::string_view attr, pgraph::SourceOffset pos,
                        BlockState state, pgraph::CodeUnit& unit) override;
  void bind_local(std::string_view name, pgraph::SourceOffset pos, BlockState state, pgraph::CodeUnit& unit) override;
  void bind_global(std::string_view name, pgraph::SourceRange range, pgraph::CodeUnit& unit) override;
  void exported(const std::vector<std::string_view>& names, pgraph::SourceRange last) override;

 private:
  live::Scope& current() const;
  // The nearest enclosing scope that is not a class body.
  live::Scope& resolution() const;
  PyBindScope at(BlockState state, pgraph::CodeUnit& unit) const { return {&m_, &current(), &unit, state}; }

  PySourceModule& m_;
  std::vector<live::Scope*> scopes_;  // the bodies and expression scopes being analysed
};

}  // namespace vorn::py_source
