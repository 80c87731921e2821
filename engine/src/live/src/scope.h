// Live scopes: the name-binding scopes of a module, class, function, lambda or
// comprehension, with the live symbols defined in each.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "graph_serde/mem/stable_alloc.h"
#include "live/symbol.h"
#include "pgraph/scope.h"
#include "pgraph/source_file.h"

namespace vorn::live {

class Session;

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

  Scope* outer_scope() const { return outer.index() == 0 ? std::get<0>(outer) : nullptr; }

  // Binds `name` to `binding` and returns its symbol: a new one, or the existing one
  // rebound. Unless `force`, a rebinding to a different binding is logged at debug level.
  Symbol& bind_sym(Session& session, bool force, std::string_view name, SymbolBinding binding,
                   pgraph::SourceOffset pos);
  // The own definitions, then each child scope depth first.
  Symbol* resolve_child(std::string_view name) const;
  // Marks this scope and all its descendants.
  void set_is_test();
};

}  // namespace vorn::live
