// Binding names: the analysis's own bindings and the names of import statements.
#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "py_source/bind_scope.h"
#include "py_source/module_names.h"
#include "py_source/py_session.h"
#include "py_source/session_paths.h"

namespace vorn::py_source {

using namespace session_detail;
using live::SymbolBinding;
using pgraph::SourceOffset;
using pgraph::SourceRange;

namespace {

std::string location(const PySourceModule& m, SourceRange r) { return m.file->format_range(r.start, r.end); }

// The module a from-import names; none when the dots climb above the top-level package.
std::optional<std::string> from_module_name(const PySourceModule& m, const ImportStmt& stmt) {
  if (stmt.level == 0) return stmt.module.value_or("");
  std::string_view pkg = m.core().inner->package_name();
  // The first dot stands for the package itself, so level 3 in package `a.b.c` strips two parts
  // and leaves `a`; with module `x` the result is `a.x`. Level 4 finds no dot left in `a` and
  // returns nothing.
  for (uint32_t i = 1; i < stmt.level; ++i) {
    const size_t dot = pkg.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    pkg = pkg.substr(0, dot);
  }
  std::string name(pkg);
  if (stmt.module) name = name.empty() ? *stmt.module : fmt::format("{}.{}", name, *stmt.module);
  return name;
}

}  // namespace

live::Symbol& PyBindScope::bind_sym(bool deferred, std::string_view name, SymbolBinding b, SourceOffset pos) const {
  live::Scope* s = scope;
  // Python binds a walrus target outside the comprehension, so the loop climbs through nested
  // ones: in `[[y := x for x in r] for r in rows]`, `y` lands in the scope around both.
  if (const auto* v = b.get<SymbolBinding::Value>(); v != nullptr && v->walrus)
    while (s->kind == live::kScopeComprehension && s->outer_scope() != nullptr) s = s->outer_scope();
  // An alias to a symbol that is itself a module, an alias or broken takes over that symbol's
  // binding, which shortens the chain by one step. Targets bound to a value or text keep the
  // alias. `y` refers into the target symbol, not into `b`, so `b` can be overwritten from it.
  if (const auto* a = b.get<SymbolBinding::Alias>()) {
    const SymbolBinding& y = a->target->binding;
    if (y.get<SymbolBinding::Value>() == nullptr && y.get<SymbolBinding::Text>() == nullptr) b = y;
  }
  live::Symbol& sym = s->bind_sym(*module->session->live, deferred, name, std::move(b), pos);
  // One binding outside the Top state takes the flag away, and nothing in this method gives it
  // back.
  if (state != BlockState::Top) sym.flags &= static_cast<uint8_t>(~live::kSymTopLevel);
  // Tests `s` and not `scope`: a walrus inside a module-level comprehension has moved to the
  // module by now and counts as an assignment of the unit. Names local to functions are not
  // recorded.
  if (s->module_level) unit->add_assigned(sym.core);
  return sym;
}

void PyBindScope::handle_import(bool deferred, const ImportStmt& stmt) const {
  PySession& s = *module->session;
  const SourceOffset pos = stmt.range.start;
  for (const ImportAlias& alias : stmt.aliases) {
    ModuleResult r = module->import_module(alias.name);
    // Starts out broken so that the name is bound even when the import fails, and later uses still
    // find a symbol.
    SymbolBinding b = SymbolBinding::broken();
    if (const PyModuleRef* m = std::get_if<PyModuleRef>(&r)) {
      s.live->pgraph.add_import(*module->core().inner, m->core());
      b = SymbolBinding::module(m->live());
    } else if (state == BlockState::Top) {
      // A top-level name found nowhere on the path is a module this platform or interpreter
      // lacks (`import msvcrt` in a Windows-only module): the run's own import says so if it
      // matters, and an error line on every run would be noise.
      const bool absent = alias.name.find('.') == std::string::npos && !std::holds_alternative<PyModuleRef>(r);
      log::log(absent ? log::Level::Info : log::Level::Error, kLog, "{} Cannot import module {}: {}",
               location(*module, stmt.range), alias.name, std::get<ModuleError>(r));
    }
    // `import a.b as c` binds `c` to `a.b` itself, whereas `import a.b` binds only `a`, although
    // `a.b` was loaded above.
    if (alias.as_name) {
      bind_sym(deferred, *alias.as_name, std::move(b), pos);
    } else if (const size_t dot = alias.name.find('.'); dot != std::string::npos) {
      const std::string_view top = std::string_view(alias.name).substr(0, dot);
      // The full name is imported before its top package. If the top package cannot be had, `a` is
      // bound broken even when `a.b` was found, and that odd case is logged.
      ModuleResult r2 = module->import_module(top);
      if (const PyModuleRef* m2 = std::get_if<PyModuleRef>(&r2)) {
        bind_sym(deferred, top, SymbolBinding::module(m2->live()), pos);
      } else {
        if (std::holds_alternative<PyModuleRef>(r))
          log::error(kLog, "Unexpected: top-level not found but child module found: {}", alias.name);
        bind_sym(deferred, top, SymbolBinding::broken(), pos);
      }
    } else {
      bind_sym(deferred, alias.name, std::move(b), pos);
    }
  }
}

void PyBindScope::handle_import_from(bool deferred, const ImportStmt& stmt) const {
  const std::optional<std::string> name = from_module_name(*module, stmt);
  // Dots above the top-level package name no module: the names are bound broken.
  ModuleResult r = name ? module->import_module(*name)
                        : ModuleResult(ModuleError::not_found(
                              "relative import beyond top-level package",
                              fmt::format("{}{}", std::string(stmt.level, '.'), stmt.module.value_or(""))));
  const PyModuleRef* m = std::get_if<PyModuleRef>(&r);
  // The failure is logged once for the statement and only in the Top state. In other states the
  // names are bound broken without a message.
  if (m == nullptr && state == BlockState::Top)
    log::error(kLog, "{} Cannot import from module {}: {}", location(*module, stmt.range), name.value_or(""),
               std::get<ModuleError>(r));
  graph_serde::StableAlloc& arena = module->session->arena();
  for (const ImportAlias& alias : stmt.aliases) {
    if (alias.name == "*") {
      // Scopes are compared by address: a star import is accepted in the module's own scope, and
      // elsewhere this entry is skipped after the error.
      if (scope != &module->file->scope) {
        log::error(kLog, "{}: Cannot import * from inside a function, illegal", location(*module, stmt.range));
      } else if (m != nullptr) {
        star_import(deferred, *m, *name, stmt.range);
      }
      continue;
    }
    const std::string_view target = alias.as_name ? std::string_view(*alias.as_name) : std::string_view(alias.name);
    if (m == nullptr) {
      bind_sym(deferred, target, SymbolBinding::broken(), alias.start);
      continue;
    }
    add_import_from(deferred, arena.intern_str(target), *m, arena.intern_str(alias.name), stmt.range);
  }
}

void PyBindScope::star_import(bool deferred, PyModuleRef from, std::string_view module_name, SourceRange range) const {
  PySession& s = *module->session;
  if (from.as_binary() != nullptr) {
    // The loader enters the module's member names (and their `__all__` marks) into its table.
    const std::shared_ptr<PyBinaryLoader> loader = s.current_loader;
    // `loader` is a copy of the shared pointer, so the loader stays alive through this call even
    // if the session switches loaders meanwhile.
    LoadResult r = loader->load_module(s, module_name);
    if (const live::Error* e = std::get_if<live::Error>(&r)) {
      log::warn(kLog, "Cannot load external module to get its symbols: {}: {}", module_name, e->what());
      return;
    }
    from = std::get<PyModuleRef>(r);
  }
  // Collected first: binding into our own scope may add to the table being read.
  const pgraph::SymbolsByName& table = from.core().symtable.defs;
  std::vector<std::string_view> names;
  // When the module has `__all__`, the marks alone decide, so a marked `_x` is imported and an
  // unmarked `y` is not. Without it, Python's default applies and names with a leading underscore
  // are left out.
  if (table.contains("__all__")) {
    for (const pgraph::SymbolCore* c : table)
      if ((c->flags & pgraph::kSymbolInAll) != 0) names.push_back(c->name);
    // `__all__` exists but no symbol carries the mark, so its content is unknown. Nothing is
    // bound, and the underscore rule is not used as a fallback.
    if (names.empty()) {
      log::error(kLog, "{}: attempting star import of non-trivial __all__ from first-party module {}",
                 location(*module, range), from.name());
      return;
    }
  } else {
    for (const pgraph::SymbolCore* c : table)
      if (!c->name.starts_with('_')) names.push_back(c->name);
  }
  for (std::string_view n : names) add_import_from(deferred, n, from, n, range);
}

// Looks first for a name the module already holds, then for a child module. If both fail, the kind
// of module decides the binding: source modules get a pending entry, project binaries an error,
// and others an external attribute. Existing names come first as in Python, where a package
// attribute wins over a submodule of the same name.
live::Symbol& PyBindScope::add_import_from(bool deferred, std::string_view target, PyModuleRef from,
                                           std::string_view name, SourceRange range) const {
  PySession& s = *module->session;
  const SourceOffset pos = range.start;
  if (PyBinaryModule* bin = from.as_binary()) {
    // Binary members carry ready bindings, which are taken over directly. A missing member falls
    // through to the child module lookup below.
    if (auto it = bin->live.members.find(name); it != bin->live.members.end())
      return bind_sym(deferred, target, it->second, pos);
  } else {
    live::FileModule& rf = *from.as_source()->file;
    if (auto it = rf.scope.defs.find(name); it != rf.scope.defs.end()) {
      live::Symbol& y = *it->second;
      // Submodules are exempt from the warning, since `from . import sub` in a package's own
      // `__init__.py` is ordinary.
      if (&rf == module->file.get() && y.binding.get<SymbolBinding::Module>() == nullptr)
        log::warn(kLog, "{}: module importing name from itself: {}.{}", location(*module, range), rf.name(), name);
      live::Symbol& t = bind_sym(deferred, target, SymbolBinding::alias(&y), pos);
      // Only links between module-level symbols are kept in the graph; an import inside a function
      // leaves none. The comparison stops a symbol from becoming its own alias target. The link
      // goes to `y` even if bind_sym shortened the binding past it.
      if (t.scope->module_level && y.scope->module_level && t.core != y.core) t.core->add_alias_target(y.core);
      return t;
    }
  }
  ModuleResult c = s.get_child_module(from, name, std::nullopt);
  if (const PyModuleRef* cm = std::get_if<PyModuleRef>(&c)) {
    s.lower_lowlink(PyModuleRef{module}, *cm);  // a child module loaded here may close a cycle
    return bind_sym(deferred, target, SymbolBinding::module(cm->live()), pos);
  }
  // The source module may simply not have bound the name yet, as when two modules import each
  // other. The symbol is bound broken for now and queued with its address, so the entry relies on
  // the symbol staying where it is.
  if (PySourceModule* rs = from.as_source()) {
    live::Symbol& t = bind_sym(deferred, target, SymbolBinding::broken(), pos);
    s.live->pending_imports.push_back(
        live::PendingImport{&t, rs->file.get(), s.arena().intern_str(name), range, state == BlockState::Top});
    return t;
  }
  // For a binary module in the project directory a missing name counts as an error and is bound
  // broken. For other binary modules the binding just records module and attribute name, with no
  // message.
  if ((from.core().flags & pgraph::kModProjectDir) != 0) {
    if (state == BlockState::Top)
      log::error(kLog, "{}: Imported symbol not found: {}.{}", location(*module, range), from.name(), name);
    return bind_sym(deferred, target, SymbolBinding::broken(), pos);
  }
  return bind_sym(deferred, target, SymbolBinding{SymbolBinding::ExternalAttr{&from.core(), s.arena().intern_str(name)}},
                  pos);
}

// ---- what the analysis pass hands over ------------------------------------------------------

live::Scope& AnalysisBinder::current() const { return scopes_.empty() ? m_.file->scope : *scopes_.back(); }

// Within a method the scopes are class, then function, and the function is returned. Directly in a
// class body the class is skipped and the module scope is the result.
live::Scope& AnalysisBinder::resolution() const {
  for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it)
    if ((*it)->kind != live::kScopeClass) return **it;
  return m_.file->scope;
}

void AnalysisBinder::on_import(ImportStmt stmt, BlockState state, pgraph::CodeUnit& unit) {
  PySession& s = *m_.session;
  m_.stmt_range = stmt.range;
  // A plain import in these two states binds nothing at all. From-imports go on: under
  // TypeChecking they are deferred, in the Annotation state they are bound at once unless the cap
  // is reached.
  if (!stmt.from && (state == BlockState::TypeChecking || state == BlockState::Annotation)) return;
  const bool deferred = state == BlockState::FunctionBody || state == BlockState::MainBlock ||
                        (stmt.from && state == BlockState::TypeChecking);
  // Importing a module can analyse it at once, and its imports can do the same, so the cap bounds
  // how deep this recursion goes.
  const bool capped = s.live->analysis_depth >= s.max_analysis_depth;
  // Takes over the statement, so the code below reads `d.stmt` and no longer `stmt`. A null scope
  // stands for the module scope, which bind_import fills in. Module, unit and scope are plain
  // pointers and must stay valid until a queued entry is bound.
  DeferredImport d{std::move(stmt), &m_, &unit, state, scopes_.empty() ? nullptr : scopes_.back()};
  if (!deferred && !capped) {
    s.bind_import(d, false);
  } else if (d.stmt.from) {
    // From-imports and plain imports wait in separate queues, so their order relative to each
    // other in the source is not kept.
    s.deferred_from_imports.push_back(std::move(d));
  } else {
    s.deferred_imports.push_back(std::move(d));
  }
}

void AnalysisBinder::enter_body(uint8_t kind, std::string_view name, SourceOffset start, BlockState state,
                                pgraph::CodeUnit& unit, bool bind_name) {
  live::Session& live = *m_.session->live;
  live::Scope& parent = current();
  graph_serde::StableAlloc& arena = live.arena();
  // The graph keeps child scopes by name: a body redefined under the same name shares one.
  pgraph::ScopeCore& core =
      parent.core->own_children.insert_check(arena.intern_str(name), pgraph::ScopeCore::create(arena)).first;
  // Class bodies outside functions run when the module is imported.
  live::Scope& body = live.new_scope(parent, name, &core, kind, kind == live::kScopeClass && parent.module_level);
  // Pushed before the name is bound, which is why the binding below uses `parent` directly:
  // current() would now return the new body. The push also happens when `bind_name` is false, so
  // exit_body must follow in both cases.
  scopes_.push_back(&body);
  if (!bind_name) return;
  // The definition's name, linked to the body it opens.
  live::Symbol& sym = PyBindScope{&m_, &parent, &unit, state}.bind_sym(
      false, name, SymbolBinding{SymbolBinding::Value{false, true, false}}, start);
  sym.flags |= live::kSymDefinition;
  sym.child_scope = &body;
  // In a test module both `TestFoo` and `FooTest` qualify. Bodies entered without binding a name
  // have returned above and are not marked here.
  if (kind == live::kScopeClass && (m_.core().inner->flags & pgraph::kModTest) != 0 &&
      (name.starts_with("Test") || name.ends_with("Test")))
    body.is_test = true;
}

void AnalysisBinder::registry_element(pgraph::CodeUnit& item, pgraph::CodeUnit& container,
                                      pgraph::SourceOffset value_start) {
  m_.file->registry_elements.push_back({&item, &container, value_start.value});
}

void AnalysisBinder::enter_scope(uint8_t kind, SourceRange /*range*/) {
  live::Session& live = *m_.session->live;
  graph_serde::StableAlloc& arena = live.arena();
  // Lambdas and comprehensions have no name to be found under.
  pgraph::ScopeCore& core =
      *m_.session->expr_scope_cores.emplace_back(std::make_unique<pgraph::ScopeCore>(pgraph::ScopeCore::create(arena)));
  // The session owns the core through a unique_ptr, so its address holds while the list grows. The
  // last argument keeps the scope off module level, so names bound in it are not recorded as
  // assignments of the unit.
  scopes_.push_back(
      &live.new_scope(current(), kind == live::kScopeLambda ? "<lambda>" : "<comprehension>", &core, kind, false));
}

// Writes to the innermost scope, so it must be called between the enter_body and the exit_body of
// the class it describes.
void AnalysisBinder::class_bases(live::ClassStmt bases) { current().class_stmt = std::move(bases); }

void AnalysisBinder::on_use(UseTag tag, pgraph::CodeUnit& unit, live::NameChain chain) {
  // `globals()[name] = …`, `globals().update(…)`: names bound at run time, by this unit.
  if ((tag == UseTag::Called || tag == UseTag::CalledInExprStmt) && chain.root == "globals" && chain.attrs.empty()) {
    std::vector<pgraph::CodeUnit*>& writers = m_.file->globals_writers;
    // Comparing with the last entry is enough to enter a unit once when it writes several times in
    // a row.
    if (writers.empty() || writers.back() != &unit) writers.push_back(&unit);
  }
  // The use is stored unresolved in the scope where it occurs, because a function may name
  // something the module binds further down.
  current().queued_uses.push_back(live::QueuedUse{static_cast<uint8_t>(tag), &unit, std::move(chain)});
}

void AnalysisBinder::namespace_written(pgraph::CodeUnit& unit) {
  std::vector<pgraph::CodeUnit*>& writers = m_.file->globals_writers;
  if (writers.empty() || writers.back() != &unit) writers.push_back(&unit);
  // The statement assigns the module's `__dict__`: the walk then takes the module's whole
  // namespace as changed when the statement is.
  live::Scope& top = m_.file->scope;
  // Without a `__dict__` symbol in the module scope, the writer entry above is the only trace of
  // the write.
  if (auto it = top.defs.find("__dict__"); it != top.defs.end()) unit.add_assigned(it->second->core);
}

void AnalysisBinder::bind_target(std::string_view name, bool definition, bool walrus, SourceOffset pos,
                                 const live::ValueExpr* value, BlockState state, pgraph::CodeUnit& unit) {
  live::Symbol& sym =
      at(state, unit).bind_sym(false, name, SymbolBinding{SymbolBinding::Value{false, definition, walrus}}, pos);
  // The latest binding decides: after `def f` and then `f = wrap(f)`, `f` no longer counts as a
  // definition.
  if (definition) sym.flags |= live::kSymDefinition;
  else sym.flags &= static_cast<uint8_t>(~live::kSymDefinition);
  // Values add up over repeated assignments. Each is stored with the scope it was written in,
  // which for a walrus in a comprehension differs from the scope holding the name.
  if (value != nullptr) sym.assigned.push_back(live::AssignedValue{&current(), &unit, *value});
}

void AnalysisBinder::bind_attr_target(const live::NameChain& object, std::string_view attr, SourceOffset pos,
                                      BlockState state, pgraph::CodeUnit& unit) {
  PySession& s = *m_.session;
  // Resolution may load a child module, analysed at once: not beyond the nesting cap.
  const bool may_load = s.live->analysis_depth < s.max_analysis_depth;
  // At the cap a null session is passed instead of skipping the lookup, so objects that are
  // already known still resolve.
  const std::optional<SymbolBinding> b = resolution().resolve(object, {*s.live, true, may_load ? &s : nullptr});
  live::Scope* target = nullptr;
  if (!b) return;
  if (const auto* a = b->get<SymbolBinding::Alias>()) {
    // Attributes are tracked for classes and for modules with source. For anything else, such as
    // an object held in a plain variable, `target` stays null and the assignment is dropped.
    if (a->target->child_scope != nullptr && a->target->child_scope->kind == live::kScopeClass)
      target = a->target->child_scope;
  } else if (const auto* mod = b->get<SymbolBinding::Module>()) {
    if (live::FileModule* f = mod->module.as_file()) target = &f->scope;
  }
  if (target == nullptr) return;
  const std::string loc = m_.file->format_pos(pos);
  if (target->module != m_.file.get()) {
    // A function body runs only when called, so its write to another module is logged but not
    // bound. In other states the name is bound in the other module's scope, while the assignment
    // is credited to this module's unit.
    const bool ignoring = state == BlockState::FunctionBody;
    if ((m_.core().inner->flags & pgraph::kModTest) != 0)
      log::debug(kLog, "{} Test overrides foreign symbol {}.{}, ignoring={}", loc, target->name, attr, ignoring);
    else
      log::warn(kLog, "{} Assigning foreign symbol {}.{}, ignoring={}", loc, target->name, attr, ignoring);
    if (ignoring) return;
  } else {
    log::debug(kLog, "{} Assignment to module symbol via attribute", loc);
  }
  // Reached for the module's own classes and scope in any state, function bodies included, since
  // only foreign targets are filtered above.
  PyBindScope{&m_, target, &unit, state}.bind_sym(false, attr, SymbolBinding::value(false), pos);
}

void AnalysisBinder::bind_local(std::string_view name, SourceOffset pos, BlockState state, pgraph::CodeUnit& unit) {
  at(state, unit).bind_sym(false, name, SymbolBinding::value(false), pos);
}

void AnalysisBinder::bind_global(std::string_view name, SourceRange range, pgraph::CodeUnit& /*unit*/) {
  live::Scope& cur = current();
  if (cur.module_level)
    log::warn(kLog, "{}: Unneeded global binding of symbol {} in global scope",
              m_.file->format_range(range.start, range.end), name);
  live::Scope& top = m_.file->scope;
  // A declaration assigns nothing: a name the module already binds keeps its binding.
  auto it = top.defs.find(name);
  // A name that exists only through `global x` in a function is created here as a plain value of
  // the module, so the declaration has a symbol to point to.
  live::Symbol& sym = it != top.defs.end()
                          ? *it->second
                          : top.bind_sym(*m_.session->live, false, name, SymbolBinding::value(false), range.start);
  // The entry belongs to the scope with the `global` statement; other functions using the same
  // name are not affected.
  cur.global_decls[sym.name()] = &sym;
}

void AnalysisBinder::exported(const std::vector<std::string_view>& names, SourceRange last) {
  PySession& s = *m_.session;
  live::Scope& top = m_.file->scope;
  for (std::string_view n : names) {
    if (auto it = top.defs.find(n); it != top.defs.end()) {
      // star_import reads this mark when another module imports `*` from this one.
      it->second->core->flags |= pgraph::kSymbolInAll;
      continue;
    }
    // The submodule is analysed at once: at the nesting cap it is left to whoever imports it.
    if (s.live->analysis_depth >= s.max_analysis_depth) {
      log::debug(kLog, "{}: __all__ name '{}' not loaded at the analysis nesting cap", location(m_, last), n);
    } else if (std::holds_alternative<PyModuleRef>(s.get_child_module(PyModuleRef{&m_}, n, std::nullopt))) {
      log::debug(kLog, "Eager module load due to __all__: {}", n);
    } else if (m_.core().allow_dyn_attrs) {
      // With dynamic attributes allowed, a missing name may still appear at run time, so it is
      // logged at debug level and not as a warning.
      log::debug(kLog, "{}: __all__ contains name '{}' allowed to resolve dynamically", location(m_, last), n);
    } else {
      log::warn(kLog, "{}: __all__ contains name '{}' which is not defined in the module", location(m_, last), n);
    }
  }
}

void PySession::bind_import(const DeferredImport& imp, bool deferred) {
  // Serves both immediate and queued imports. The context is rebuilt from the stored pointers, so
  // a queued import binds in the scope and state where it was written.
  const PyBindScope ctx{imp.module, imp.scope != nullptr ? imp.scope : &imp.module->file->scope, imp.unit, imp.state};
  if (imp.stmt.from) ctx.handle_import_from(deferred, imp.stmt);
  else ctx.handle_import(deferred, imp.stmt);
}

}  // namespace vorn::py_source
