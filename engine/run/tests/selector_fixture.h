// The master's side of test selection, built small: a program (modules, units, tests and
// their results, import directories) that a live session holds as the current run and that
// a stored graph holds as a baseline, and a language session over the current one.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "graph_fixture.h"
#include "pgraph/span_flags.h"
#include "live/session_config.h"
#include "live/stored_graph.h"
#include "run/test_selector.h"
#include "run/testing/mem_kv.h"
#include "api/db/ch_client.h"
#include "db/job_status.h"
#include "kv/provider.h"

namespace vorn::run::testing {

using pgraph::SpanResult;
using pgraph::merge_testing::ModuleSpec;

struct FixtureUse {
  std::string name;
  uint64_t flags;  // the scope in the low five bits
  std::chrono::nanoseconds elapsed;
};

// Test i runs unit 1 of module i % modules (so its module is imported) and is named
// "tests/test_x.py::test_<i>".
struct ProgramSpec {
  std::vector<ModuleSpec> modules = live::testing::graph_modules();
  int tests = 6;
  std::map<int, SpanResult> results;  // the others OK
  std::optional<std::pair<size_t, size_t>> changed_unit;  // (module, unit) whose code differs
  std::vector<std::string> external_dirs = {"/usr/lib/python3.12"};
  std::vector<FixtureUse> fixtures;  // used by every test
  std::vector<std::string> extra_tests;  // named tests running unit 0 of the first module
  std::vector<std::pair<std::string, std::string>> other_spans;  // (type, name)
};

inline std::string test_id(int i) { return fmt::format("tests/test_x.py::test_{}", i); }

inline void build_program(pgraph::PGraph& g, const ProgramSpec& spec) {
  using namespace pgraph::merge_testing;
  pgraph::ModuleEnv env(g.alloc());
  env.import_path.push_box(pgraph::ImportDir{"src", project_root()});
  for (const std::string& d : spec.external_dirs)
    env.import_path.push_box(pgraph::ImportDir{"", registry().intern(lpath::LogicalRoot::external(d))});
  pgraph::ModuleEnv* e = g.add_module_env(std::move(env));
  std::vector<pgraph::SourceModuleCore*> mods;
  for (size_t k = 0; k < spec.modules.size(); ++k) {
    ModuleSpec s = spec.modules[k];
    const bool changed = spec.changed_unit && spec.changed_unit->first == k;
    if (changed) s.content += " changed";
    pgraph::SourceModuleCore* m = add_source_module(g, e, s);
    for (size_t i = 0; i < s.unit_flags.size(); ++i) {
      unit(m, i)->hash = static_cast<uint64_t>(100 * (k + 1) + i + 1);
      if (changed && spec.changed_unit->second == i) unit(m, i)->hash = 7000 + i;
    }
    mods.push_back(m);
  }
  std::vector<pgraph::CoverageSpan*> fixtures;
  for (const FixtureUse& f : spec.fixtures) {
    pgraph::CoverageSpan* s = g.get_span("fixture", f.name, f.flags);
    s->elapsed = f.elapsed;
    s->result = SpanResult::Ok;
    fixtures.push_back(s);
  }
  auto add_test = [&](const std::string& name, pgraph::CodeUnit* u, SpanResult r) {
    // (run in a worker that watched the processes its tests started: none)
    pgraph::CoverageSpan* t = g.get_span("test", name, 0x20 | pgraph::kSpanProcessesWatched);
    t->collector.add_callee(u);
    for (pgraph::CoverageSpan* f : fixtures) t->collector.called_spans.insert(f);
    t->result = r;
    t->elapsed = std::chrono::seconds(1);
  };
  for (int i = 0; i < spec.tests; ++i) {
    auto r = spec.results.find(i);
    add_test(test_id(i), unit(mods[static_cast<size_t>(i) % mods.size()], 1),
             r == spec.results.end() ? SpanResult::Ok : r->second);
  }
  for (const std::string& name : spec.extra_tests) add_test(name, unit(mods[0], 0), SpanResult::Ok);
  for (const auto& [typ, name] : spec.other_spans) g.get_span(typ, name, 0)->result = SpanResult::Ok;
}

// The blob a run of `spec` stored as the baseline of `job`.
inline std::vector<uint8_t> stored_program(const ProgramSpec& spec, const pgraph::JobRef& job) {
  live::testing::Fixture f;
  build_program(f.session->pgraph, spec);
  *f.session->pgraph.core.job = job;
  return live::encode_stored_pgraph(f.session->pgraph.core);
}

inline pgraph::JobRef job_ref(std::string pretty, std::string branch = "main", std::string git_hash = "unknown") {
  pgraph::JobRef j;
  j.id = Uuid::new_v4();
  j.pretty_id = std::move(pretty);
  j.branch = std::move(branch);
  j.profile_uri = "host/live/repo#1";
  j.git_hash = std::move(git_hash);
  return j;
}

inline void put_baseline(kv::KvProvider& kv, const Uuid& id, const std::vector<uint8_t>& blob) {
  kv.put(kv::EntryKind::PGraph, {id.bytes().data(), 16}, blob, {});
}

// The master's language session over the current program. Test modules are file modules
// of the project, except "bin/..." (a binary module) and "outside/..." (not found).
class SelectLang final : public live::testing::LoaderLang<pgraph::merge_testing::WorkspaceLoader> {
 public:
  explicit SelectLang(const ProgramSpec& spec, env::RoleConfig role = {}) {
    loader.workspace = spec.modules;
    auto config = std::make_shared<live::SessionConfig>();
    config->role = std::move(role);
    fixture_.session->config = std::move(config);
    build_program(fixture_.session->pgraph, spec);
  }

  live::TestModuleResult get_module_by_test(std::string_view id) override {
    const std::string file(id.substr(0, id.find("::")));
    if (file.starts_with("bin/")) return live::TestModule{live::ModuleRef::binary(fixture_.builtins.get()), ""};
    if (file.starts_with("outside/")) return live::ModuleError::not_found("get_module_by_test", file);
    auto it = files.find(file);
    if (it == files.end()) {
      std::string name = file.substr(0, file.size() - 3);
      std::replace(name.begin(), name.end(), '/', '.');
      it = files.emplace(file, &fixture_.file(name, file)).first;
    }
    return live::TestModule{live::ModuleRef::file(it->second), ""};
  }
  void use_baseline(const pgraph::CorePGraph* baseline) override { baseline_views.push_back(baseline != nullptr); }
  bool place_probes(pgraph::SourceModuleCore& module) override {
    placed.push_back(module.inner->rel_path.string());
    return placer && placer(module);
  }

  std::map<std::string, live::FileModule*> files;
  std::vector<bool> baseline_views;  // use_baseline calls: true with a graph
  // What place_probes does (none: it cannot), and the modules it was asked for.
  std::function<bool(pgraph::SourceModuleCore&)> placer;
  std::vector<std::string> placed;
};

// The selection marks of one test, in a form tables compare.
inline std::string marks(const TestSelector& sel, std::string_view id) {
  auto it = sel.registry.tests.find(id);
  if (it == sel.registry.tests.end()) return "<absent>";
  const scheduler::SelectResult& r = it->second->task_def.select;
  std::string out = fmt::format("b{} r{}{}", r.n_baselines, r.n_required, r.selected ? " selected" : "");
  for (const std::string& reason : r.reasons) out += " | " + reason;
  return out;
}

}  // namespace vorn::run::testing
