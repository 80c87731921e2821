// The binding context of a statement (module, scope, unit, block state) and the binding of
// names in it: every name the analysis binds, and the names of import statements.
#pragma once

#include <string_view>

#include "live/scope.h"
#include "live/symbol.h"
#include "pgraph/code_unit.h"
#include "pgraph/source_file.h"
#include "py/ast_analyzer.h"

namespace vorn::py {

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

}  // namespace vorn::py
