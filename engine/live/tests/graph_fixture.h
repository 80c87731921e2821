// A live session whose graph looks like a run's: source modules with units, symbols and
// probes, and test spans whose collectors reach them; and a language session over it whose
// loader builds the same modules (as the master's Python session would find them on disk).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "live/lang_session.h"
#include "live/session.h"
#include "live_fixture.h"
#include "merge_fixture.h"

namespace vorn::live::testing {

using pgraph::merge_testing::ModuleSpec;

inline const std::vector<ModuleSpec>& graph_modules() {
  static const std::vector<ModuleSpec> specs = {
      {"pkg.a", "pkg/a.py", {0, pgraph::kUnitFunction, pgraph::kUnitClass, pgraph::kUnitFunction}, {"f", "C"}, 6},
      {"pkg.b", "pkg/b.py", {0, pgraph::kUnitFunction}, {"g"}, 4},
      {"pkg.c", "pkg/c.py", {0, pgraph::kUnitFunction}, {"h"}, 3},
  };
  return specs;
}

// Adds the modules of graph_modules() and `tests` test spans to `g`.
inline void fill_graph(pgraph::PGraph& g, int tests) {
  using namespace pgraph::merge_testing;
  pgraph::ModuleEnv* env = add_env(g);
  std::vector<pgraph::SourceModuleCore*> mods;
  for (const ModuleSpec& spec : graph_modules()) mods.push_back(add_source_module(g, env, spec));
  g.add_import(*mods[0]->inner, *mods[1]->inner);
  for (int i = 0; i < tests; ++i) {
    pgraph::CoverageSpan* t = g.get_span("test", fmt::format("tests/test_x.py::test_{}", i), 0x20);
    pgraph::SourceModuleCore* m = mods[static_cast<size_t>(i) % mods.size()];
    t->collector.add_callee(unit(m, 1));
    t->collector.add_symbol_read(symbol(m, graph_modules()[static_cast<size_t>(i) % mods.size()].symbols[0]));
    t->collector.add_probe_hit(m, static_cast<uint32_t>(i) % 3);
    t->collector.add_probe_hit(m, static_cast<uint32_t>(i) % 3);  // a repeat, removed by the save
    t->result = pgraph::SpanResult::Ok;
  }
}

// A language session over a live session of its own whose graph-loader operations go to a
// `Loader` of the program-graph tests (built over the live graph).
template <class Loader>
class LoaderLang : public LangSession {
 public:
  LoaderLang() : loader(fixture_.session->pgraph) {}

  Session& inner() override { return *fixture_.session; }
  TestScope load_test_scope() override { return {}; }
  TestModuleResult get_module_by_test(std::string_view) override {
    return ModuleError::not_found("get_module_by_test", "test");
  }
  void use_baseline(const pgraph::CorePGraph*) override {}
  ModuleResult get_child_module(ModuleRef, std::string_view) override {
    return ModuleError::not_found("get_child_module", "child");
  }
  std::optional<pgraph::ModuleCoreRef> try_load_module(const lpath::LogicalPath& path,
                                                       const pgraph::ModuleInit& init) override {
    return loader.try_load_module(path, init);
  }
  bool ensure_env(const pgraph::ModuleEnv& env) override { return loader.ensure_env(env); }
  std::string format_pos(const pgraph::SourceModuleCore& m, pgraph::SourceOffset o) override {
    return loader.format_pos(m, o);
  }
  std::string format_range(const pgraph::SourceModuleCore& m, pgraph::SourceOffset s, pgraph::SourceOffset e) override {
    return loader.format_range(m, s, e);
  }

 protected:
  Fixture fixture_;  // before the loader, which refers to its graph

 public:
  Loader loader;
};

// Its loader builds the modules of graph_modules().
class TestLang final : public LoaderLang<pgraph::merge_testing::WorkspaceLoader> {
 public:
  TestLang() { loader.workspace = graph_modules(); }
  int loads() const { return loader.loads; }
};

}  // namespace vorn::live::testing
