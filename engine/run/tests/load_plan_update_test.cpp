// The load plan from the selection: scope flags, the listed modules and directories, the two
// load estimates, and a module the walk reached counting as changed.
#include <gtest/gtest.h>

#include <map>

#include "run/load_plan_update.h"
#include "selector_fixture.h"

namespace vorn::run {
namespace {
// Its own namespace: the test programs are also built as unity batches.
namespace load_plan_update_test {

using namespace testing;

ProgramSpec program() {
  ProgramSpec p;
  p.modules.push_back({"tests.test_x", "tests/test_x.py", {0, pgraph::kUnitFunction}, {"t"}, 2});
  p.modules.push_back({"tests.conftest", "tests/conftest.py", {0, pgraph::kUnitFunction}, {"fx"}, 2});
  p.modules.push_back({"tests.sub.test_y", "tests/sub/test_y.py", {0, pgraph::kUnitFunction}, {"u"}, 2});
  p.tests = 0;
  return p;
}

std::optional<std::filesystem::path> abs_path(const lpath::LogicalPath& p) {
  if (p.rel_path.empty()) return std::filesystem::path("/repo");
  return std::filesystem::path("/repo") / p.rel_path;
}

struct World {
  World() : lang(program()), sel(graph_serde::StableAlloc::create(), SelectSettings{}) {
    ProgramSpec stored = program();
    stored.tests = 6;
    const pgraph::JobRef job = job_ref("j1");
    put_baseline(kv, job.id, stored_program(stored, job));
    sel.load_baseline(job, kv, lang, row, false, true);
    // The program's modules (the language session also made file modules of its own for the
    // baseline's test ids, under another root).
    for (auto& box : lang.inner().pgraph.core.modules)
      if (box->inner->rel_path.generic_string().starts_with("tests/") && box->inner->root == pgraph::merge_testing::project_root())
        scope_mods.push_back(live::BinaryModule{box->inner, {}});
    for (live::BinaryModule& m : scope_mods) sel.test_scope.modules.push_back(live::ModuleRef::binary(&m));
  }
  void update() {
    update_load_plan(sel, abs_path);
  }

  SelectLang lang;
  TestSelector sel;
  MemKv kv;
  db::JobStatus row;
  std::deque<live::BinaryModule> scope_mods;
};

TEST(LoadPlanUpdate, NamesDirectoriesAndEstimates) {
  World w;
  // Test 3 runs a unit of tests/test_x.py; none of the modules changed.
  w.sel.registry.find(test_id(1))->task_def.select.selected = true;
  w.update();
  const live::LoadPlan& p = w.sel.load_plan;
  EXPECT_EQ(p.names.items(), (std::vector<std::string>{"tests/test_x.py"}));
  // The file itself, not its whole directory: tests/conftest.py is kept by the vassal's rule
  // for listed directories, tests/sub/test_y.py is not collected.
  EXPECT_EQ(p.collect_paths, (std::vector<std::string>{"/repo/tests/test_x.py", "/repo/tests", "/repo"}));
  EXPECT_EQ(p.eta_all.modules, 3u);
  EXPECT_EQ(p.eta_loaded.modules, 2u) << "the selected module and conftest.py";
  for (const auto& [id, t] : w.sel.registry.tests) EXPECT_TRUE(t->task_def.select.in_scope) << id;
}

// A scope module that a baseline's walk reached is listed though its units did not change:
// its tests may be generated from what changed.
TEST(LoadPlanUpdate, VisitedModuleCountsAsChanged) {
  World w;
  LoadedBaseline& b = w.sel.baselines.front();
  for (auto& box : b.diff->baseline.modules)
    if (box->inner->rel_path == "tests/sub/test_y.py") b.walk.touched_modules.insert(box.get());
  w.update();
  EXPECT_EQ(w.sel.load_plan.names.items(), (std::vector<std::string>{"tests/sub/test_y.py"}));
  EXPECT_EQ(w.sel.load_plan.collect_paths,
            (std::vector<std::string>{"/repo/tests/sub/test_y.py", "/repo/tests/sub", "/repo/tests", "/repo"}));
}

// Fault: a change that reached import-time code of a module (a class built at import whose
// constructor now raises) listed no test module but the ones holding selected tests, so the
// modules importing it, which plain pytest fails to collect, were not collected. Each scope
// module that imports it, directly or through other modules, is listed; when no scope module
// is known to import it, every one is.
TEST(LoadPlanUpdate, ImportersOfModulesWhoseImportTimeCodeChangedAreListed) {
  struct Case {
    const char* label;
    const char* reached;
    std::vector<std::string> names;
  } cases[] = {
      {"imported through another module", "pkg/c.py", {"tests/sub/test_y.py"}},
      {"imported directly", "pkg/b.py", {"tests/sub/test_y.py"}},
      {"imported by no test module", "pkg/a.py", {"tests/test_x.py", "tests/conftest.py", "tests/sub/test_y.py"}},
      {"a test module itself", "tests/test_x.py", {"tests/test_x.py"}},
      // pkg/a.py stands for tests/sub/__init__.py below: importing a module runs its package
      {"the package of a test module", "pkg/a.py", {"tests/sub/test_y.py"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    World w;
    LoadedBaseline& b = w.sel.baselines.front();
    std::map<std::string, pgraph::SourceModuleCore*> stored;
    for (auto& box : b.diff->baseline.modules) stored[box->inner->rel_path.generic_string()] = box.get();
    stored.at("tests/sub/test_y.py")->inner->imported_mods.insert(stored.at("pkg/b.py")->inner);
    stored.at("pkg/b.py")->inner->imported_mods.insert(stored.at("pkg/c.py")->inner);
    if (c.label == std::string_view("the package of a test module")) stored.at("pkg/a.py")->inner->name = "tests.sub";
    b.walk.import_modules.insert(stored.at(c.reached));
    w.update();
    EXPECT_EQ(w.sel.load_plan.names.items(), c.names);
  }
}

// Fault: a test helper outside the project (on PYTHONPATH) runs `import pkg.c` in its body;
// a `raise` at pkg.c's import failed the collection of every test module importing the helper,
// and only the ones importing pkg.c themselves were collected. The helper's import of pkg.c
// leads to the test modules importing the helper.
TEST(LoadPlanUpdate, ImportersThroughAModuleOutsideTheProjectAreListed) {
  World w;
  LoadedBaseline& b = w.sel.baselines.front();
  std::map<std::string, pgraph::SourceModuleCore*> stored;
  for (auto& box : b.diff->baseline.modules) stored[box->inner->rel_path.generic_string()] = box.get();
  graph_serde::StableAllocRef arena = graph_serde::StableAlloc::create();
  pgraph::ModuleCore* pkg = stored.at("pkg/c.py")->inner;
  const pgraph::ModuleInit init = pgraph::ModuleInit::with_alloc({"helper", pkg->env, 0}, *arena);
  pgraph::ModuleCore* helper =
      b.diff->baseline.bin_modules
          .push_box(pgraph::ModuleCore::create(*arena, init,
                                               lpath::LogicalPathBuf{pgraph::merge_testing::project_root(),
                                                                     "site/helper.py"},
                                               pgraph::ModuleHash{}))
          .get();
  helper->imported_mods.insert(pkg);
  stored.at("tests/sub/test_y.py")->inner->imported_mods.insert(helper);
  b.walk.import_modules.insert(stored.at("pkg/c.py"));
  w.update();
  EXPECT_EQ(w.sel.load_plan.names.items(), (std::vector<std::string>{"tests/sub/test_y.py"}));
}

TEST(LoadPlanUpdate, WithoutBaselineEveryScopeModuleIsListed) {
  SelectLang lang(program());
  TestSelector sel(graph_serde::StableAlloc::create(), SelectSettings{});
  std::deque<live::BinaryModule> mods;
  for (auto& box : lang.inner().pgraph.core.modules)
    if (box->inner->rel_path.generic_string().starts_with("tests/") && box->inner->root == pgraph::merge_testing::project_root())
      mods.push_back(live::BinaryModule{box->inner, {}});
  for (live::BinaryModule& m : mods) sel.test_scope.modules.push_back(live::ModuleRef::binary(&m));
  update_load_plan(sel, abs_path);
  EXPECT_EQ(sel.load_plan.names.size(), 3u);
  EXPECT_EQ(sel.load_plan.collect_paths.size(), 6u) << "each file and each directory once";
}

// A change that reached collection-time code lists every scope module: a test module
// without a selected test may now fail to import, as it does under plain pytest.
TEST(LoadPlanUpdate, RecollectAllListsEveryScopeModule) {
  World w;
  w.sel.registry.find(test_id(1))->task_def.select.selected = true;
  w.sel.recollect_all = true;
  w.update();
  EXPECT_EQ(w.sel.load_plan.names.size(), 3u);
  EXPECT_EQ(w.sel.load_plan.collect_paths.size(), 6u);
}

// Doctest text files are never analysed, so they are always collected, with the directories
// above them, even when nothing is selected; a directory listed twice is listed once.
TEST(LoadPlanUpdate, TextTestFilesAreAlwaysListed) {
  World w;
  w.sel.test_scope.text_files = {"/repo/docs/intro.rst", "/repo/docs/api/usage.txt"};
  w.update();
  EXPECT_TRUE(w.sel.load_plan.names.empty());
  EXPECT_EQ(w.sel.load_plan.collect_paths,
            (std::vector<std::string>{"/repo/docs/intro.rst", "/repo/docs", "/repo", "/", "/repo/docs/api/usage.txt",
                                      "/repo/docs/api"}));
}

}  // namespace load_plan_update_test
}  // namespace
}  // namespace vorn::run
