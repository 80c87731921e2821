// Live scopes: the name-binding scopes of a module, class, function, lambda or
// comprehension, with the live symbols defined in each.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "graph_serde/mem/stable_alloc.h"
#include "live/name_chain.h"
#include "live/symbol.h"
#include "pgraph/scope.h"
#include "pgraph/source_file.h"

namespace vorn::live {

class Session;
class LangSession;

// What resolution needs besides the scope: the session, whether failures stay silent, and
// the language session that loads a child module on demand (none: no loading).
struct ResolveCtx {
  Session& session;
  bool silent = false;
  LangSession* lang = nullptr;
};

inline constexpr uint8_t kScopeModule = 1;
inline constexpr uint8_t kScopeClass = 2;
inline constexpr uint8_t kScopeFunction = 3;
inline constexpr uint8_t kScopeLambda = 4;
inline constexpr uint8_t kScopeComprehension = 5;

class Scope {
 public:
  // The enclosing scope, or for a module scope the builtins module (null when there is none).
  std::variant<Scope*, BinaryModule*> outer;
  FileModule* module;
  std::string_view name;  // interned; the module name for a module scope
  pgraph::ScopeCore* core;
  std::unordered_map<std::string_view, Symbol*> defs;  // keys are the symbols' interned names
  std::vector<Scope*> children;
  bool module_level = false;  // runs when the module is imported
  uint8_t kind = kScopeModule;
  bool is_test = false;
  // Filled by the analysis, consumed by the usage resolution of the module.
  std::unordered_map<std::string_view, Symbol*> global_decls;  // `global` statements
  std::optional<ClassStmt> class_stmt;                         // a class scope's bases, taken once
  std::vector<Scope*> bases;                                   // base-class scopes
  // A class scope whose attributes only code naming them reads (see kSymbolReadByName):
  // 0 not known, 1 yes, 2 no.
  uint8_t attrs_by_name = 0;
  std::vector<QueuedUse> queued_uses;

  Scope* outer_scope() const { return outer.index() == 0 ? std::get<0>(outer) : nullptr; }

  // Binds `name` to `binding` and returns its symbol: a new one, or the existing one
  // rebound. Unless `force`, a rebinding to a different binding is logged at debug level.
  Symbol& bind_sym(Session& session, bool force, std::string_view name, SymbolBinding binding,
                   pgraph::SourceOffset pos);
  // The binding of a name seen from here (enclosing scopes, then the builtins). Unresolvable
  // and not silent: a warning, and the name is bound broken in the module scope.
  std::optional<SymbolBinding> resolve_name(const NameChain& name, ResolveCtx ctx);
  // The binding of an attribute chain; none when its root does not resolve.
  std::optional<SymbolBinding> resolve_attr(const NameChain& chain, ResolveCtx ctx);
  // A name, or a chain through `resolve_attr`.
  std::optional<SymbolBinding> resolve(const NameChain& chain, ResolveCtx ctx) {
    return chain.attrs.empty() ? resolve_name(chain, ctx) : resolve_attr(chain, ctx);
  }
  // Whether an assigned value refers only to immutable values.
  bool is_immutable_expr(const ValueExpr& value, ResolveCtx ctx);
  // The own definitions, then each child scope depth first.
  Symbol* resolve_child(std::string_view name) const;
  // Marks this scope and all its descendants.
  void set_is_test();
};

}  // namespace vorn::live
