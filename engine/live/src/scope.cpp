/*
 * Binds names to symbols within a scope and marks whole scope trees as test code. A first binding
 * creates the symbol's core in the session arena, hands the live symbol to the session, which owns
 * it, and enters it in both the live and the core scope. A later binding changes that same symbol
 * in place, so pointers to it held elsewhere see the new binding.
 */
#include "live/scope.h"

#include "base/log.h"
#include "live/file_module.h"
#include "live/session.h"

namespace vorn::live {

namespace {

constexpr std::string_view kScopeLog = "live";

// Rebinding to an equal binding is not worth a message.
bool same_binding(const SymbolBinding& a, const SymbolBinding& b) {
  // Equal tags guarantee that the unchecked `b.get` dereferences below are not null.
  if (a.tag() != b.tag()) return false;
  if (a.get<SymbolBinding::Value>() || a.get<SymbolBinding::Broken>()) return true;
  if (const auto* x = a.get<SymbolBinding::Alias>()) return x->target == b.get<SymbolBinding::Alias>()->target;
  if (const auto* x = a.get<SymbolBinding::Module>()) return x->module.core() == b.get<SymbolBinding::Module>()->module.core();
  if (const auto* x = a.get<SymbolBinding::ExternalAttr>()) {
    const auto* y = b.get<SymbolBinding::ExternalAttr>();
    return x->module == y->module && x->attr == y->attr;
  }
  return false;
}

bool is_immutable_value(const SymbolBinding& b) {
  const auto* v = b.get<SymbolBinding::Value>();
  return v != nullptr && v->immutable;
}

}  // namespace

Symbol& Scope::bind_sym(Session& session, bool force, std::string_view name, SymbolBinding binding,
                        pgraph::SourceOffset pos) {
  if (auto it = defs.find(name); it != defs.end()) {
    Symbol& s = *it->second;
    if (!force && !same_binding(s.binding, binding) && log::enabled(log::Level::Debug))
      log::debug(kScopeLog, "{}: Symbol redefined with different binding: {}: {} -> {}", module->format_pos(pos), name,
                 s.binding, binding);
    // Even a forced bind may not make a symbol its own alias; the earlier binding and flags stay.
    if (const auto* a = binding.get<SymbolBinding::Alias>(); a != nullptr && a->target == &s) {
      log::warn(kScopeLog, "{}: Symbol {} importing itself", module->format_pos(pos), name);
      return s;
    }
    const bool immutable = binding.is_immutable();
    const bool immutable_value = is_immutable_value(binding);
    s.binding = std::move(binding);
    // Immutability can only be lost on rebinding: immutable, then mutable, then immutable again
    // leaves kSymImmutable cleared. kSymImmutableValue works the other way and, once set, is not
    // cleared here.
    if (!immutable) s.flags &= static_cast<uint8_t>(~kSymImmutable);
    if (immutable_value) s.flags |= kSymImmutableValue;
    return s;
  }
  StableAlloc& arena = session.arena();
  pgraph::SymbolCore& core = pgraph::SymbolCore::create(arena, name);
  uint8_t flags = kSymDefined;
  if (is_immutable_value(binding)) flags |= kSymImmutableValue;
  if (binding.is_immutable()) flags |= kSymImmutable;
  Symbol& s = session.add_symbol(Symbol{module, &core, this, std::move(binding), nullptr, flags});
  // The key must view the core's name, since the caller's `name` may not live as long as the map.
  defs.emplace(core.name, &s);
  this->core->defs.insert(&core);
  return s;
}

void Scope::set_is_test() {
  // Explicit stack: scope nesting follows the source and may be deep.
  std::vector<Scope*> todo{this};
  while (!todo.empty()) {
    Scope* s = todo.back();
    todo.pop_back();
    // Skipping the whole subtree relies on a test scope's children being marked too, which
    // `new_scope` keeps true by copying the parent's flag.
    if (s->is_test) continue;
    s->is_test = true;
    todo.insert(todo.end(), s->children.begin(), s->children.end());
  }
}

}  // namespace vorn::live
