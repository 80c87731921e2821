#include "run/skip_reuse.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pgraph/core_pgraph.h"
#include "pgraph/pgraph_diff.h"

namespace vorn::run {

bool uncovered_outcome_holds(const pgraph::PGraphDiff& diff, const pgraph::CoverageSpan& test) {
  // Not a skip decided in code: a hook may have added its mark for this command line only,
  // and jobs with other command lines share baselines.
  if (test.typ != "test" || (test.result != pgraph::SpanResult::SkippedByConfig && test.result != pgraph::SpanResult::Ok))
    return false;
  const std::string_view id = test.name;
  const size_t sep = id.find("::");
  if (sep == std::string_view::npos) return false;
  const std::filesystem::path file(std::string(id.substr(0, sep)));

  std::unordered_map<const pgraph::ModuleCore*, const pgraph::SourceModuleCore*> by_core;
  std::vector<const pgraph::SourceModuleCore*> todo;
  const pgraph::SourceModuleCore* own = nullptr;
  for (auto it = diff.baseline.modules.iter(); const auto* box = it.next();) {
    const pgraph::SourceModuleCore* m = box->get();
    by_core.emplace(m->inner, m);
    const std::filesystem::path& rel = m->inner->rel_path;
    if (rel == file) {
      own = m;
      continue;
    }
    // pytest imports the packages above a test module and the conftest.py files on its way
    // before the module itself; their hooks may add marks.
    const std::filesystem::path dir = rel.parent_path();
    const bool above = dir.empty() || std::string_view(file.generic_string()).starts_with(dir.generic_string() + "/");
    if (above && (rel.filename() == "__init__.py" || rel.filename() == "conftest.py")) todo.push_back(m);
  }
  if (own == nullptr) return false;
  todo.push_back(own);

  std::unordered_set<const pgraph::SourceModuleCore*> seen(todo.begin(), todo.end());
  while (!todo.empty()) {
    const pgraph::SourceModuleCore* m = todo.back();
    todo.pop_back();
    const pgraph::SourceModuleCore* now = diff.map.mapped_module(*m);
    if (now == nullptr || now->git_hash != m->git_hash) return false;
    for (const pgraph::ModuleCore* imported : m->inner->imported_mods) {
      auto it = by_core.find(imported);
      // A module without source (a compiled or outside one) is not the project's to change.
      if (it != by_core.end() && seen.insert(it->second).second) todo.push_back(it->second);
    }
  }
  return true;
}

}  // namespace vorn::run
