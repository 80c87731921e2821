// Resolving names and attribute chains in live scopes, and judging assigned values.
#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "live/file_module.h"
#include "live/lang_session.h"
#include "live/scope.h"
#include "live/session.h"

namespace vorn::live {

namespace {

constexpr std::string_view kResolveLog = "live";

std::string location(const Scope& scope, const NameChain& e) { return scope.module->format_range(e.range.start, e.range.end); }

// The next binding of a chain after `attr`, given the binding so far.
std::optional<SymbolBinding> step_attr(Scope& scope, const SymbolBinding& base, std::string_view attr,
                                       const NameChain& chain, ResolveCtx ctx) {
  // The target's child scope is searched along with its nested scopes. Without a child scope, or
  // without a match in it, the result names only the target and drops the attribute's name.
  if (const auto* a = base.get<SymbolBinding::Alias>()) {
    if (a->target->child_scope != nullptr)
      if (Symbol* s = a->target->child_scope->resolve_child(attr)) return SymbolBinding::from_symbol(*s);
    return SymbolBinding{SymbolBinding::MemberOf{a->target}};
  }
  if (const auto* x = base.get<SymbolBinding::ExternalAttr>())
    return SymbolBinding{SymbolBinding::MemberOfExternal{x->module, x->attr}};
  const auto* mod = base.get<SymbolBinding::Module>();
  // Member bindings also end here and absorb the rest of a chain: if `a` aliases a symbol without
  // a child scope, `a.b` becomes MemberOf that symbol and `a.b.c` stays the same.
  if (mod == nullptr) return base;  // a value's attribute is a value, a broken name's is broken

  const ModuleRef m = mod->module;
  if (BinaryModule* bin = m.as_binary()) {
    if (auto it = bin->members.find(attr); it != bin->members.end()) return it->second;
    // Without the project-directory flag, an unlisted attribute of a binary module is accepted
    // without a check that it exists. With the flag, control falls through to the child-module
    // lookup.
    if ((bin->core->flags & pgraph::kModProjectDir) == 0)
      return SymbolBinding{SymbolBinding::ExternalAttr{bin->core, ctx.session.arena().intern_str(attr)}};
  } else {
    const Scope& ms = m.as_file()->scope;
    if (auto it = ms.defs.find(attr); it != ms.defs.end()) return SymbolBinding::from_symbol(*it->second);
  }
  // A member the module did not bind: maybe a child module nobody imported in full.
  if (ctx.lang != nullptr && std::holds_alternative<ModuleRef>(ctx.lang->get_child_module(m, attr))) {
    log::warn(kResolveLog, "{}: missing full import; eagerly importing {}.{}", location(scope, chain), m.name(), attr);
    // The parent is searched again because loading is expected to have bound the child there, as
    // `bind_parent` does. A loaded child that is still absent breaks that invariant and is fatal.
    if (std::optional<SymbolBinding> b = m.resolve_sym(attr)) return b;
    vorn::fatal(fmt::format("{}: Child module late resolved but not bound to parent: {}.{}", location(scope, chain),
                            m.name(), attr));
  }
  FileModule* f = m.as_file();
  if (f != nullptr) {
    if (Symbol* s = f->dynamic_global(attr)) {
      log::debug(kResolveLog, "{}: attribute bound through globals(): {}.{}", location(scope, chain), m.name(), attr);
      return SymbolBinding::from_symbol(*s);
    }
  }
  // The module's flag changes only the log level; the attribute comes out broken either way.
  if (f != nullptr && f->core->allow_dyn_attrs) {
    log::debug(kResolveLog, "{}: attribute allowed to resolved dynamically: {}.{}", location(scope, chain), m.name(), attr);
  } else {
    log::error(kResolveLog, "{}: Symbol not found: {}.{}", location(scope, chain), m.name(), attr);
  }
  return SymbolBinding::broken();
}

}  // namespace

std::optional<SymbolBinding> Scope::resolve_name(const NameChain& name, ResolveCtx ctx) {
  const std::string_view n = name.root;
  for (Scope* s = this; s != nullptr; s = s->outer_scope()) {
    if (auto it = s->defs.find(n); it != s->defs.end()) {
      it->second->flags |= kSymRead;
      return SymbolBinding::from_symbol(*it->second);
    }
  }
  // A module scope has no outer scope, so the loop ends before the builtins and they are tried
  // here. A module that defines its own `print` therefore hides the builtin one.
  Scope& top = module->scope;
  if (const auto* builtins = std::get_if<BinaryModule*>(&top.outer); builtins != nullptr && *builtins != nullptr) {
    pgraph::ModuleCore* core = (*builtins)->core;
    if (core->symtable.defs.contains(n))
      return SymbolBinding{SymbolBinding::ExternalAttr{core, ctx.session.arena().intern_str(n)}};
  }
  // Silent lookups leave before the dynamic lookup and the bind below, so they add no broken
  // symbol to the module scope.
  if (ctx.silent) return SymbolBinding::broken();
  if (Symbol* s = module->dynamic_global(n)) return SymbolBinding::from_symbol(*s);
  log::warn(kResolveLog, "{}: Cannot resolve name: {}", location(*this, name), n);
  // The broken binding also acts as a memo: the next lookup of this name finds it in `defs`, so
  // the warning is not repeated.
  top.bind_sym(ctx.session, true, n, SymbolBinding::broken(), name.range.start);
  return SymbolBinding::broken();
}

std::optional<SymbolBinding> Scope::resolve_attr(const NameChain& chain, ResolveCtx ctx) {
  // Iterative over the chain: its length follows the source and is not bounded.
  std::optional<SymbolBinding> b = resolve_name(chain, ctx);
  for (std::string_view attr : chain.attrs) {
    if (!b) return std::nullopt;
    b = step_attr(*this, *b, attr, chain, ctx);
  }
  return b;
}

// A value that is not itself mutable and has no references counts as immutable. The first
// reference that fails settles the answer, so later ones are neither resolved nor marked as read.
bool Scope::is_immutable_expr(const ValueExpr& value, ResolveCtx ctx) {
  if (value.is_mutable) return false;
  for (const NameChain& ref : value.refs) {
    std::optional<SymbolBinding> b = resolve(ref, ctx);
    if (!b || !b->is_immutable()) return false;
  }
  return true;
}

Symbol* Scope::resolve_child(std::string_view name) const {
  // Depth first, a scope before its children, with an explicit stack: nesting follows the source.
  std::vector<const Scope*> todo{this};
  while (!todo.empty()) {
    const Scope* s = todo.back();
    todo.pop_back();
    if (auto it = s->defs.find(name); it != s->defs.end()) return it->second;
    // Children are pushed in reverse so that the first is popped next: for children A and B, A's
    // whole subtree is searched before B, and the first match wins.
    todo.insert(todo.end(), s->children.rbegin(), s->children.rend());
  }
  return nullptr;
}

}  // namespace vorn::live
