// Binding the module names of import statements.
#include "py/py_session.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "py/module_names.h"
#include "py/session_paths.h"

namespace vorn::py {

using namespace session_detail;

// ---- import binding of module names ------------------------------------------------------------

namespace {

// Serves one import statement for the length of one bind_import call: it holds references to the
// session and the statement and must not outlive them. import() and import_from() look modules up,
// and both write names into the scope through bind().
struct Binder {
  PySession& s;
  const DeferredImport& d;
  bool deferred;

  live::FileModule& file() const { return *d.module->file; }
  std::string location() const { return file().format_range(d.stmt.range.start, d.stmt.range.end); }

  // Imports inside class and function bodies load their modules; their names belong to that
  // body's scope, which the names binding pass gives them.
  bool binds() const { return d.stmt.module_scope && d.state != BlockState::FunctionBody; }

  // Returns null when the names belong to a class or function body, so a caller that goes on to
  // use the symbol must test it. The module lookup has already been made by then, whatever binds()
  // says.
  live::Symbol* bind(std::string_view name, live::SymbolBinding b, pgraph::SourceOffset pos) {
    if (!binds()) return nullptr;
    live::Scope& scope = file().scope;
    live::Symbol& sym = scope.bind_sym(*s.live, deferred, name, std::move(b), pos);
    // Clears one bit and keeps the others: a name bound in a conditional, try or main block is not
    // marked as top-level.
    if (d.state != BlockState::Top) sym.flags &= static_cast<uint8_t>(~live::kSymTopLevel);
    if (scope.module_level) d.unit->add_assigned(sym.core);
    return &sym;
  }

  // For `import a.b.c` the module a.b.c is loaded and gets the import edge, but the name bound is
  // `a`, as in Python. With `as x` it is a.b.c itself that x is bound to.
  void import() {
    const pgraph::SourceOffset pos = d.stmt.range.start;
    for (const ImportAlias& alias : d.stmt.aliases) {
      ModuleResult r = d.module->import_module(alias.name);
      live::SymbolBinding b = live::SymbolBinding::broken();
      if (const PyModuleRef* m = std::get_if<PyModuleRef>(&r)) {
        s.live->pgraph.add_import(*d.module->core().inner, m->core());
        b = live::SymbolBinding::module(m->live());
      } else if (d.state == BlockState::Top) {
        // Outside the Top state a failed import stays silent, since code in a try or conditional
        // block may expect it. The name is still bound, to a broken binding.
        log::error(kLog, "{} Cannot import module {}: {}", location(), alias.name, std::get<ModuleError>(r));
      }
      if (alias.as_name) {
        bind(*alias.as_name, std::move(b), pos);
      } else if (const size_t dot = alias.name.find('.'); dot != std::string::npos) {
        const std::string_view top = std::string_view(alias.name).substr(0, dot);
        ModuleResult r2 = d.module->import_module(top);
        if (const PyModuleRef* m2 = std::get_if<PyModuleRef>(&r2)) {
          bind(top, live::SymbolBinding::module(m2->live()), pos);
        } else {
          if (std::holds_alternative<PyModuleRef>(r))
            log::error(kLog, "Unexpected: top-level not found but child module found: {}", alias.name);
          bind(top, live::SymbolBinding::broken(), pos);
        }
      } else {
        bind(alias.name, std::move(b), pos);
      }
    }
  }

  // The module a from-import names; none when the dots climb above the top-level package.
  std::optional<std::string> from_module_name() const {
    if (d.stmt.level == 0) return d.stmt.module.value_or("");
    std::string_view pkg = d.module->core().inner->package_name();
    // One dot means the package itself, so the loop starts at 1. In package "a.b", level 2 strips
    // once and gives "a"; level 3 finds no dot left on its second round and gives none.
    for (uint32_t i = 1; i < d.stmt.level; ++i) {
      const size_t dot = pkg.rfind('.');
      if (dot == std::string_view::npos) return std::nullopt;
      pkg = pkg.substr(0, dot);
    }
    std::string name(pkg);
    // An empty package name must not produce a leading dot, so the module name then stands alone.
    if (d.stmt.module) name = name.empty() ? *d.stmt.module : fmt::format("{}.{}", name, *d.stmt.module);
    return name;
  }

  void import_from() {
    const std::optional<std::string> name = from_module_name();
    std::optional<ModuleResult> r;
    if (name) {
      r = d.module->import_module(*name);
    } else {
      r = ModuleError::not_found("relative import beyond top-level package",
                                 fmt::format("{}{}", std::string(d.stmt.level, '.'), d.stmt.module.value_or("")));
    }
    // Points into r, which therefore has to stay alive and unchanged through the loop over the
    // aliases.
    const PyModuleRef* m = std::get_if<PyModuleRef>(&*r);
    if (m == nullptr && d.state == BlockState::Top)
      log::error(kLog, "{} Cannot import from module {}: {}", location(), name.value_or(""), std::get<ModuleError>(*r));
    for (const ImportAlias& alias : d.stmt.aliases) {
      if (alias.name == "*") continue;  // star imports bind through the names binding pass
      const std::string_view target = alias.as_name ? std::string_view(*alias.as_name) : std::string_view(alias.name);
      if (m == nullptr) {
        bind(target, live::SymbolBinding::broken(), alias.start);
        continue;
      }
      add_import_from(target, *m, alias.name);
    }
  }

  // Tries the sources in order: a name the module already has, then a child module, then a
  // fallback that depends on the kind of module. The first step comes first because in Python an
  // attribute wins over a submodule of the same name.
  void add_import_from(std::string_view target, PyModuleRef r, std::string_view name) {
    const pgraph::SourceOffset pos = d.stmt.range.start;
    if (PyBinaryModule* bin = r.as_binary()) {
      if (auto it = bin->live.members.find(name); it != bin->live.members.end()) {
        bind(target, it->second, pos);
        return;
      }
    } else {
      live::FileModule& rf = *r.as_source()->file;
      if (auto it = rf.scope.defs.find(name); it != rf.scope.defs.end()) {
        live::Symbol& y = *it->second;
        if (&rf == &file() && y.binding.get<live::SymbolBinding::Module>() == nullptr)
          log::warn(kLog, "{}: module importing name from itself: {}.{}", location(), rf.name(), name);
        live::Symbol* t = bind(target, live::SymbolBinding::from_symbol(y), pos);
        // Links the two symbols only when both live at module level. The core comparison keeps a
        // symbol from becoming its own alias target when a module imports a name from itself.
        if (t && t->scope->module_level && y.scope->module_level && t->core != y.core) t->core->add_alias_target(y.core);
        return;
      }
    }
    ModuleResult c = s.get_child_module(r, name, std::nullopt);
    if (const PyModuleRef* cm = std::get_if<PyModuleRef>(&c)) {
      bind(target, live::SymbolBinding::module(cm->live()), pos);
    } else if (PySourceModule* rs = r.as_source()) {
      // In an import cycle the source module may not have reached the definition yet, so the name
      // is bound as broken and recorded in pending_imports. The name is interned because the
      // record outlives the statement's strings.
      if (live::Symbol* t = bind(target, live::SymbolBinding::broken(), pos))
        s.live->pending_imports.push_back(live::PendingImport{t, rs->file.get(), s.arena().intern_str(name),
                                                              d.stmt.range, d.state == BlockState::Top});
    } else if ((r.core().flags & pgraph::kModProjectDir) != 0) {
      if (d.state == BlockState::Top)
        log::error(kLog, "{}: Imported symbol not found: {}.{}", location(), r.name(), name);
      bind(target, live::SymbolBinding::broken(), pos);
    } else {
      // Here the module is binary and not a project directory, so a missing name is no error: its
      // attributes need not be known, and the binding records module and name instead.
      bind(target, live::SymbolBinding{live::SymbolBinding::ExternalAttr{&r.core(), s.arena().intern_str(name)}}, pos);
    }
  }
};

}  // namespace

void PySession::bind_import(const DeferredImport& imp, bool deferred) {
  Binder b{*this, imp, deferred};
  if (imp.stmt.from) b.import_from();
  else b.import();
}

}  // namespace vorn::py
