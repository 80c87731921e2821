#include "run/load_plan_update.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/log.h"
#include "base/utf8.h"
#include "env/workspace.h"
#include "lpath/logical_path.h"
#include "live/load_plan.h"
#include "run/test_registry.h"
#include "run/test_selector.h"
#include "api/db/ch_client.h"

namespace vorn::run {

namespace {
constexpr const char* kLoadPlanUpdateLog = "run::load_plan";

using PlanModuleSet = std::unordered_set<const pgraph::ModuleCore*>;

// The scope modules (live cores) whose collection imports, directly or through other modules,
// a module whose import-time code a baseline's walk reached: importing it may now fail, and
// plain pytest would show that in each of them. `unknown` is set when such a module is
// imported by no scope module the baselines know of (a plugin, `importlib`): any of them may
// import it.
PlanModuleSet reimported_scope_modules(const TestSelector& selector, const PlanModuleSet& scope, bool& unknown) {
  PlanModuleSet out;
  for (const LoadedBaseline& b : selector.baselines) {
    if (b.walk.import_modules.empty()) continue;
    const pgraph::CorePGraph& g = b.diff->baseline;
    std::unordered_map<const pgraph::ModuleCore*, const pgraph::SourceModuleCore*> source_of;
    std::unordered_map<std::string_view, const pgraph::ModuleCore*> by_name;
    for (const auto& box : g.modules) {
      source_of.emplace(box->inner, box.get());
      if (!box->inner->name.empty()) by_name.emplace(box->inner->name, box->inner);
    }
    // What each module imports: its import statements and recorded imports, and its package
    // (importing `pkg.test.test_x` runs `pkg/__init__.py` first, whatever the module holds).
    std::unordered_map<const pgraph::ModuleCore*, std::vector<const pgraph::ModuleCore*>> imports, importers;
    for (const auto& box : g.modules) {
      std::vector<const pgraph::ModuleCore*>& out_edges = imports[box->inner];
      out_edges.assign(box->inner->imported_mods.begin(), box->inner->imported_mods.end());
      const std::string_view name = box->inner->name;
      if (const size_t dot = name.rfind('.'); dot != std::string_view::npos)
        if (auto it = by_name.find(name.substr(0, dot)); it != by_name.end()) out_edges.push_back(it->second);
      for (const pgraph::ModuleCore* imported : out_edges) importers[imported].push_back(box->inner);
    }
    // A module outside the project that imported project modules (a test helper doing
    // `import pkg`): the test modules importing it run the project's import-time code too.
    for (const auto& box : g.bin_modules) {
      const pgraph::ModuleCore* bin = box.get();
      for (const pgraph::ModuleCore* imported : bin->imported_mods) {
        imports[bin].push_back(imported);
        importers[imported].push_back(bin);
      }
    }
    auto in_scope = [&](const pgraph::SourceModuleCore& stored) {
      const pgraph::SourceModuleCore* live = b.diff->map.mapped_module(stored);
      return live != nullptr && scope.contains(live->inner) ? live->inner : nullptr;
    };
    // What the scope modules import, transitively: the modules whose importers are known.
    std::unordered_set<const pgraph::ModuleCore*> known;
    std::vector<const pgraph::ModuleCore*> todo;
    for (const auto& box : g.modules)
      if (in_scope(*box) != nullptr && known.insert(box->inner).second) todo.push_back(box->inner);
    while (!todo.empty()) {
      const pgraph::ModuleCore* m = todo.back();
      todo.pop_back();
      if (auto it = imports.find(m); it != imports.end())
        for (const pgraph::ModuleCore* imported : it->second)
          if (known.insert(imported).second) todo.push_back(imported);
    }
    // The reached modules and everything that imports them.
    std::unordered_set<const pgraph::ModuleCore*> seen;
    for (const pgraph::SourceModuleCore* m : b.walk.import_modules) {
      if (!known.contains(m->inner)) {
        unknown = true;
        log::info(kLoadPlanUpdateLog, "Import-time code of {} changed; no test module is known to import it",
                  utf8_lossy(m->inner->rel_path.native()));
      }
      if (seen.insert(m->inner).second) todo.push_back(m->inner);
    }
    while (!todo.empty()) {
      const pgraph::ModuleCore* m = todo.back();
      todo.pop_back();
      if (auto it = source_of.find(m); it != source_of.end())
        if (const pgraph::ModuleCore* live = in_scope(*it->second)) out.insert(live);
      if (auto it = importers.find(m); it != importers.end())
        for (const pgraph::ModuleCore* importer : it->second)
          if (seen.insert(importer).second) todo.push_back(importer);
    }
  }
  return out;
}
}  // namespace

void update_load_plan(TestSelector& selector, const env::Workspace& workspace) {
  update_load_plan(selector, [&](const lpath::LogicalPath& p) { return workspace.try_abs_path(p); });
}

void update_load_plan(TestSelector& selector, const AbsPathFn& abs_path) {
  TestRegistry& reg = selector.registry;
  live::LoadPlan& plan = selector.load_plan;

  std::unordered_map<std::string_view, std::vector<TestDef*>> by_module;
  for (auto& [id, t] : reg.tests) by_module[t->module].push_back(t.get());

  std::unordered_map<const pgraph::ModuleCore*, const pgraph::ModuleCore*> paired;
  std::unordered_set<const pgraph::ModuleCore*> visited;
  for (const LoadedBaseline& b : selector.baselines) {
    for (const auto& [stored, mapper] : b.diff->map.mappers)
      if (mapper.target != nullptr) paired.emplace(mapper.target->inner, stored);
    for (const pgraph::SourceModuleCore* stored : b.walk.touched_modules)
      if (const pgraph::SourceModuleCore* live = b.diff->map.mapped_module(*stored)) visited.insert(live->inner);
  }

  PlanModuleSet scope;
  for (const live::ModuleRef& ref : selector.test_scope.modules)
    if (const pgraph::ModuleCore* core = ref.core()) scope.insert(core);
  bool reimport_unknown = false;
  const PlanModuleSet reimported = reimported_scope_modules(selector, scope, reimport_unknown);
  const bool collect_all = selector.recollect_all || reimport_unknown;

  live::CountedPaths counted_all, counted_loaded;
  std::unordered_set<lpath::LogicalPathBuf> dir_set;
  std::vector<lpath::LogicalPathBuf> dirs;
  for (const live::ModuleRef& ref : selector.test_scope.modules) {
    const pgraph::ModuleCore* core = ref.core();
    if (core == nullptr) continue;
    const std::string module = utf8_lossy(core->rel_path.native());
    bool selected = false;
    if (auto it = by_module.find(module); it != by_module.end()) {
      for (TestDef* t : it->second) {
        t->task_def.select.in_scope = true;
        selected = selected || t->task_def.select.selected;
      }
    }
    const bool changed = !reg.unchanged_paths.contains(core->rel_path.generic_string()) || visited.contains(core) ||
                         reimported.contains(core);
    auto pair = paired.find(core);
    const pgraph::ModuleCore& counted = pair != paired.end() ? *pair->second : *core;
    plan.eta_all.add_module_deps(counted, counted_all);
    if (selected || changed || core->rel_path.filename() == "conftest.py")
      plan.eta_loaded.add_module_deps(counted, counted_loaded);
    if (!selected && !changed && !collect_all) continue;
    plan.names.insert(module);
    // The file itself, then its directories: the vassal collects listed files and walks
    // listed directories (keeping their conftest.py and __init__.py).
    if (lpath::LogicalPathBuf file{core->root, core->rel_path}; dir_set.insert(file).second)
      dirs.push_back(std::move(file));
    std::filesystem::path dir = core->rel_path;
    do {
      dir = dir.parent_path();
      lpath::LogicalPathBuf lp{core->root, dir};
      if (!dir_set.insert(lp).second) break;
      dirs.push_back(std::move(lp));
    } while (!dir.empty());
  }
  plan.collect_paths.clear();
  // Doctest text files are never analysed, so nothing proves their tests unaffected: they are
  // always collected, with every directory above them.
  std::unordered_set<std::string> listed;
  for (const std::string& file : selector.test_scope.text_files) {
    std::filesystem::path p(file);
    while (listed.insert(p.native()).second) {
      plan.collect_paths.push_back(utf8_lossy(p.native()));
      if (!p.has_relative_path() || p.parent_path() == p) break;
      p = p.parent_path();
    }
  }
  for (const lpath::LogicalPathBuf& d : dirs) {
    // Only live modules are listed, whose roots this checkout has; a root without a directory
    // is skipped rather than trusted.
    if (std::optional<std::filesystem::path> abs = abs_path(d.as_path())) {
      if (listed.insert(abs->native()).second) plan.collect_paths.push_back(utf8_lossy(abs->native()));
    }
    else
      log::error(kLoadPlanUpdateLog, "No directory for test scope path {}", d.display());
  }
}

}  // namespace vorn::run
