/*
 * Creates the live session, keeps its symbols and scopes, and settles from-imports left open by
 * import cycles. Symbols and scopes are held through unique pointers, so the raw pointers that
 * link them stay valid as the containers grow. Imports wait in `pending_imports` until
 * `handle_loaded_scc` matches them against the finished target scopes. The ModuleRef methods at
 * the end bind a child module into its parent and look names up there, for both binary and file
 * modules.
 */
#include "live/session.h"

#include "base/log.h"
#include "live/session_config.h"

namespace vorn::live {

using graph_serde::StableAllocRef;

Session::Session(StableAllocRef a, SessionContext ctx)
    : alloc(a),
      propagate_base(std::move(ctx.propagate_base)),
      pgraph(a, std::move(ctx.job)),
      config(std::move(ctx.config)),
      trace_worker_items(ctx.trace_worker_items),
      request_coverage(ctx.request_coverage),
      coverage(ctx.coverage) {}

std::unique_ptr<Session> Session::create(StableAllocRef alloc, SessionContext ctx,
                                         graph_serde::StableVec<graph_serde::StableBox<pgraph::ImportDir>> import_dirs) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Session> s(new Session(std::move(alloc), std::move(ctx)));
  s->root_env = s->pgraph.add_module_env(pgraph::ModuleEnv(std::move(import_dirs)));
  if (s->config && s->config->run.coverage_stats && s->coverage) s->coverage->install_stats(true);
  return s;
}

void Session::add_file_module_ref(pgraph::SourceModuleCore& module) {
  if (pgraph.delta) pgraph.delta->modules.push_back(&module);
}

const RegistryElement* Session::get_registry_element(const pgraph::ModuleHash& hash, uint32_t local_index) const {
  auto it = file_modules.find(hash);
  if (it == file_modules.end()) return nullptr;
  const std::vector<RegistryElement>& elements = it->second->registry_elements;
  // The pointer refers into the module's vector and holds only until that vector reallocates. With
  // three elements, index 3 gives null.
  return local_index < elements.size() ? &elements[local_index] : nullptr;
}

void Session::registry_element_ignored(const pgraph::ModuleHash& hash, uint32_t local_index) {
  const RegistryElement* e = get_registry_element(hash, local_index);
  if (e == nullptr) {
    log::error("live", "registry_element_ignored: unknown module_hash={} local_index={}", hash.display(), local_index);
    return;
  }
  e->container->ensure_collector(*alloc).add_callee(e->unit);
}

Symbol& Session::add_symbol(Symbol symbol) {
  // The key is copied out first because `symbol` is moved from in the next statement.
  const pgraph::SymbolCore* key = symbol.core;
  auto [it, inserted] = symbols.try_emplace(key, std::make_unique<Symbol>(std::move(symbol)));
  vorn::check(inserted, "live symbol created twice for one core");
  return *it->second;
}

Scope& Session::new_scope(Scope& parent, std::string_view name, pgraph::ScopeCore* core, uint8_t kind,
                          bool module_level) {
  auto scope = std::make_unique<Scope>();
  scope->outer = &parent;
  scope->module = parent.module;
  scope->name = alloc->intern_str(name);
  scope->core = core;
  scope->kind = kind;
  scope->module_level = module_level;
  scope->is_test = parent.is_test;
  Scope& ref = *scope;
  scopes_.push_back(std::move(scope));
  parent.children.push_back(&ref);
  return ref;
}

void Session::handle_loaded_scc() {
  // Taking the list empties the member at once, so an import queued from here on waits for the
  // next call.
  std::vector<PendingImport> pending = std::exchange(pending_imports, {});
  // Resolving one import can make another resolvable: repeat until a pass changes nothing.
  for (bool changed = true; changed;) {
    changed = false;
    for (auto it = pending.begin(); it != pending.end();) {
      auto def = it->target->scope.defs.find(it->name);
      // A name that exists but is broken may itself be a pending import. If a imports x from b and
      // b imports it from c, the first pass may settle only b's x, and the second then settles
      // a's.
      if (def == it->target->scope.defs.end() || def->second->binding.get<SymbolBinding::Broken>() != nullptr) {
        ++it;
        continue;
      }
      Symbol& s = *def->second;
      Symbol& importer = *it->importer;
      // An importer that was bound to something else in the meantime keeps that binding; the alias
      // edge below is still recorded.
      if (importer.binding.get<SymbolBinding::Broken>() != nullptr) {
        importer.binding = SymbolBinding::from_symbol(s);
        if (!importer.binding.is_immutable()) importer.flags &= static_cast<uint8_t>(~kSymImmutable);
      }
      if (importer.scope->module_level && s.scope->module_level && &importer != &s)
        importer.core->add_alias_target(s.core);
      it = pending.erase(it);
      // A pass repeats only after removing an entry, so n imports take at most n + 1 passes even
      // when some import each other in a circle.
      changed = true;
    }
  }
  for (const PendingImport& p : pending) {
    // The name exists but is still broken, so it is not reported as missing; the importer stays as
    // it is.
    if (p.target->scope.defs.contains(p.name)) continue;
    const std::string loc = p.importer->module->format_range(p.range.start, p.range.end);
    const std::string_view target = p.target->name();
    if (Symbol* s = p.target->dynamic_global(p.name)) {
      log::debug("live", "{}: imported symbol bound through globals(): {}.{}", loc, target, p.name);
      Symbol& importer = *p.importer;
      if (importer.binding.get<SymbolBinding::Broken>() != nullptr) {
        importer.binding = SymbolBinding::from_symbol(*s);
        if (!importer.binding.is_immutable()) importer.flags &= static_cast<uint8_t>(~kSymImmutable);
      }
      if (importer.scope->module_level) importer.core->add_alias_target(s->core);
      continue;
    }
    // The order of the tests matters: a module that allows dynamic attributes gets only a debug
    // line, even for an always-executed import. Otherwise a certain import is an error, a
    // conditional one at module level is debug, and one inside a function is a warning.
    if (p.target->core->allow_dyn_attrs)
      log::debug("live", "{}: imported symbol allowed to resolve dynamically: {}.{}", loc, target, p.name);
    else if (p.always_executed)
      log::error("live", "{}: Imported symbol not found (always-executed import): {}.{}", loc, target, p.name);
    else if (p.importer->scope->module_level)
      log::debug("live", "{}: Imported symbol not found (conditional import): {}.{}", loc, target, p.name);
    else
      log::warn("live", "{}: Imported symbol not found (import inside function): {}.{}", loc, target, p.name);
  }
}

void ModuleRef::bind_parent(Session& session, ModuleRef parent) const {
  const ModuleRef child = *this;
  const std::string_view leaf = core()->leaf_name();
  if (BinaryModule* bin = parent.as_binary()) {
    bin->members.insert_or_assign(session.alloc->intern_str(leaf), SymbolBinding::module(child));
    return;
  }
  // Offset 0 stands in because this binding comes from loading a module and not from a statement
  // in the parent's text.
  parent.as_file()->scope.bind_sym(session, false, leaf, SymbolBinding::module(child), pgraph::SourceOffset(0));
}

// Only names already bound directly in the module are found: nothing is loaded, logged or marked
// as read. An empty result means unbound, while a bound but broken name still returns its binding.
std::optional<SymbolBinding> ModuleRef::resolve_sym(std::string_view name) const {
  if (BinaryModule* bin = as_binary()) {
    auto it = bin->members.find(name);
    if (it == bin->members.end()) return std::nullopt;
    return it->second;
  }
  const Scope& scope = as_file()->scope;
  auto it = scope.defs.find(name);
  if (it == scope.defs.end()) return std::nullopt;
  return SymbolBinding::from_symbol(*it->second);
}

}  // namespace vorn::live
