/*
 * Answers questions about what a name is bound to by following `Alias` links from symbol to
 * symbol. `is_immutable` and `resolve_value` walk a chain to its end and remember the visited
 * symbols, so a cycle ends the walk, while `from_symbol` and `display` look at one link only.
 * Nothing here changes a binding or a flag.
 */
#include "live/symbol.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "live/file_module.h"

namespace vorn::live {

// The held pointer must not be null: a null file pointer falls through to `as_binary()`, which is
// null for the file alternative.
pgraph::ModuleCore* ModuleRef::core() const {
  if (const FileModule* f = as_file()) return f->core->inner;
  return as_binary()->core;
}

std::string_view ModuleRef::name() const { return core()->name; }

bool SymbolBinding::is_immutable() const {
  // Aliases are followed to their end; a cycle of aliases is not immutable.
  std::vector<const Symbol*> seen;
  const SymbolBinding* b = this;
  while (const auto* a = b->get<Alias>()) {
    if (std::find(seen.begin(), seen.end(), a->target) != seen.end()) return false;
    seen.push_back(a->target);
    b = &a->target->binding;
  }
  // A value answers with its own flag; modules and external attributes count as immutable, while
  // text, members and broken bindings do not.
  if (const auto* val = b->get<Value>()) return val->immutable;
  return b->get<Module>() != nullptr || b->get<ExternalAttr>() != nullptr;
}

// Takes one step only: for a -> b -> c, the binding made from a is an alias of b, not of c.
SymbolBinding SymbolBinding::from_symbol(Symbol& s) {
  if (const auto* a = s.binding.get<Alias>()) return alias(a->target);
  if (s.binding.get<Value>() != nullptr || s.binding.get<Text>() != nullptr) return alias(&s);
  return s.binding;
}

std::string SymbolBinding::display() const {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Value>) return "<value>";
        else if constexpr (std::is_same_v<T, Text>) return x.text;
        else if constexpr (std::is_same_v<T, Alias>) return x.target->full_name();
        else if constexpr (std::is_same_v<T, Module>) return std::string(x.module.name());
        else if constexpr (std::is_same_v<T, MemberOf>) return fmt::format("<some member of {}>", x.symbol->full_name());
        else if constexpr (std::is_same_v<T, MemberOfExternal>)
          return fmt::format("<some member of external {}.{}>", x.module->name, x.attr);
        else if constexpr (std::is_same_v<T, ExternalAttr>) return fmt::format("{}.{}", x.module->name, x.attr);
        else return "<broken>";
      },
      v);
}

Symbol* Symbol::resolve_value() {
  std::vector<const Symbol*> seen;  // alias chains are short
  Symbol* s = this;
  // The start counts as visited, so a symbol aliased to itself is caught on the first step.
  seen.push_back(s);
  while (const auto* a = s->binding.get<SymbolBinding::Alias>()) {
    s = a->target;
    if (std::find(seen.begin(), seen.end(), s) != seen.end()) {
      log::warn("live", "Symbol alias cycle at {}", s->full_name());
      return nullptr;
    }
    seen.push_back(s);
  }
  return s->binding.get<SymbolBinding::Value>() != nullptr ? s : nullptr;
}

std::string Symbol::full_name() const { return fmt::format("{}.{}", module->core->inner->name, core->name); }

}  // namespace vorn::live
