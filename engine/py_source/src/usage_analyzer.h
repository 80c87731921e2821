// Deferred usage resolution of one source module: once every module reachable from it has
// been analysed, settles which symbols are immutable, links classes to their base classes
// and records in the code units which module-level symbols each unit uses, assigns,
// references without calling, or may mutate.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "live/name_chain.h"
#include "py_source/ast_analyzer.h"

namespace vorn::live {
class Scope;
class Session;
struct ResolveCtx;
}  // namespace vorn::live

namespace vorn::py_source {

class PySession;
struct PySourceModule;

class UsageAnalyzer {
 public:
  UsageAnalyzer(PySourceModule& module, PySession& session);

  // Resolves `scope` and then its descendants, a parent before its children. Consumes the
  // queued uses, assigned values and class statements.
  void resolve_pending(live::Scope& scope);
  // The symbol a base-class expression names, when it opens a class body.
  // Whether the base is known: a project class (added to the class's bases) or a plain builtin.
  bool resolve_base_class_expr(const live::BaseExpr& base, live::Scope& cls);
  static bool plain_builtin_base(const live::NameChain& chain, const live::Scope& outer);

 private:
  void resolve_scope(live::Scope& scope);
  void resolve_use(live::Scope& scope, const live::QueuedUse& use);
  void note_read(pgraph::CodeUnit& unit, pgraph::SymbolCore* symbol, const live::NameChain& chain);
  void note_whole(pgraph::CodeUnit& unit, pgraph::SymbolCore* symbol);
  bool writes_state(const pgraph::CodeUnit& unit) const;
  void note_class_state(live::Scope& scope, pgraph::CodeUnit& unit, std::string_view attr);
  void note_closure_state(live::Scope& scope, pgraph::CodeUnit& unit, std::string_view root);
  live::ResolveCtx ctx() const;

  // Per unit, the values read where a probe records them and those read otherwise; settled
  // into `CodeUnit::line_reads` once the module's uses are resolved.
  struct UnitReads {
    std::vector<pgraph::SymbolCore*> at_line;
    std::vector<pgraph::SymbolCore*> whole;
  };

  PySourceModule& module_;
  PySession& py_;
  live::Session& live_;
  std::unordered_map<pgraph::CodeUnit*, UnitReads> reads_;
};

}  // namespace vorn::py_source
