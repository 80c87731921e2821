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
    const bool changed = !reg.unchanged_paths.contains(core->rel_path.generic_string()) || visited.contains(core);
    auto pair = paired.find(core);
    const pgraph::ModuleCore& counted = pair != paired.end() ? *pair->second : *core;
    plan.eta_all.add_module_deps(counted, counted_all);
    if (selected || changed || core->rel_path.filename() == "conftest.py")
      plan.eta_loaded.add_module_deps(counted, counted_loaded);
    if (!selected && !changed && !selector.recollect_all) continue;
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
