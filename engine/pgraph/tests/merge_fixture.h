// Small live graphs for the collector, graph and merge tests (namespace merge_testing,
// apart from the selection tests' fixture): modules built from a spec, a
// fake loader that builds the same modules in another graph, and a canonical text form of
// a graph's coverage for comparing graphs of different processes.
#pragma once

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "graph_serde/core/serde.h"
#include "lpath/logical_root.h"
#include "pgraph/pgraph.h"
#include "pgraph/pgraph_map.h"
#include "test_util.h"

namespace vorn::pgraph::merge_testing {

using testing::registry;

inline lpath::LogicalRootRef project_root() {
  return registry().intern(lpath::LogicalRoot::project_uri("host/merge/repo"));
}

struct ModuleSpec {
  std::string name;
  std::string rel_path;
  std::vector<uint8_t> unit_flags;   // one unit per entry
  std::vector<std::string> symbols;  // defined at module level
  uint32_t probes = 0;
  std::string content = "content";
};

inline JobRef test_job() {
  JobRef j;
  j.pretty_id = "job-1";
  j.branch = "main";
  return j;
}

// `n` modules "pkg.m<i>" of five units (module body, two functions, a class, a function),
// symbols a, b and c, 16 probes each: the benchmarks' generated project.
inline std::vector<ModuleSpec> generated_workspace(size_t n) {
  std::vector<ModuleSpec> specs;
  for (size_t i = 0; i < n; ++i)
    specs.push_back({fmt::format("pkg.m{}", i), fmt::format("pkg/m{}.py", i),
                     {0, kUnitFunction, kUnitFunction, kUnitClass, kUnitFunction},
                     {"a", "b", "c"},
                     16});
  return specs;
}

// Builds `spec` as a source module of `g` under `root`, registered under its path.
inline SourceModuleCore* add_source_module(PGraph& g, ModuleEnv* env, const ModuleSpec& spec, uint8_t flags = 0,
                                           lpath::LogicalRootRef root = project_root()) {
  StableAlloc& a = g.alloc();
  ModuleInit init = ModuleInit::with_alloc({spec.name, env, flags}, a);
  ModuleCore& core = a.alloc(ModuleCore::create(a, init, {root, spec.rel_path},
                                                ModuleHash::create(*root, spec.rel_path, spec.content)));
  const uint32_t n = static_cast<uint32_t>(spec.unit_flags.size());
  SourceModuleCore* m =
      g.add_file_module(SourceModuleCore::create(a, &core, SourceOffset(10 * n + 10), n + 1, GitHash{}));
  for (uint32_t i = 0; i < n; ++i)
    m->units.push_box(CodeUnit::create(a, m, SourceOffset(10 * i), i + 1, i, spec.unit_flags[i]));
  for (const std::string& s : spec.symbols) core.symtable.defs.insert(&SymbolCore::create(a, s));
  for (uint32_t i = 0; i < spec.probes; ++i) m->probe_offsets.push_back(SourceOffset(i));
  g.add_module(ModuleCoreRef::source(m));
  return m;
}

inline ModuleEnv* add_env(PGraph& g, lpath::LogicalRootRef root = project_root()) {
  ModuleEnv env(g.alloc());
  env.import_path.push_box(ImportDir{"src", root});
  return g.add_module_env(std::move(env));
}

inline CodeUnit* unit(SourceModuleCore* m, size_t i) { return m->units.get(i)->get(); }
inline SymbolCore* symbol(SourceModuleCore* m, std::string_view name) {
  SymbolCore* const* s = m->inner->symtable.defs.get(name);
  return s == nullptr ? nullptr : *s;
}

// The master's loader: builds a module of the "workspace" in the live graph when asked for
// its path (without probe offsets, as a module the master never ran). Counts its calls.
class WorkspaceLoader : public PGraphLoader {
 public:
  explicit WorkspaceLoader(PGraph& live) : live_(live) {}

  std::vector<ModuleSpec> workspace;
  bool envs_ok = true;
  int loads = 0;

  std::optional<ModuleCoreRef> try_load_module(const lpath::LogicalPath& path, const ModuleInit& init) override {
    ++loads;
    for (const ModuleSpec& spec : workspace) {
      if (path.rel_path != spec.rel_path) continue;
      ModuleSpec bare = spec;
      bare.probes = 0;
      SourceModuleCore* m = add_source_module(live_, init.env, bare, init.flags, path.root);
      return ModuleCoreRef::source(m);
    }
    return std::nullopt;
  }
  bool ensure_env(const ModuleEnv&) override { return envs_ok; }
  std::string format_pos(const SourceModuleCore& m, SourceOffset o) override {
    return fmt::format("{}@{}", m.inner->name, o.value);
  }
  std::string format_range(const SourceModuleCore& m, SourceOffset s, SourceOffset e) override {
    return fmt::format("{}@{}..{}", m.inner->name, s.value, e.value);
  }

 private:
  PGraph& live_;
};

// ---- canonical text of a graph's coverage ----

inline std::string unit_name(const CodeUnit* u) { return fmt::format("{}[{}]", u->module->inner->name, u->ordinal); }

inline std::string dump_collector(const DepsCollector& c) {
  std::set<std::string> units, rec, syms, assigns, called;
  for (const CodeUnit* u : c.units) units.insert(unit_name(u));
  for (const CodeUnit* u : c.units_recursive) rec.insert(unit_name(u));
  for (const SymbolCore* s : c.symbols) syms.insert(std::string(s->name));
  for (const SymbolCore* s : c.assigns) assigns.insert(std::string(s->name));
  for (const CoverageSpan* s : c.called_spans) called.insert(s->display());
  std::map<std::string, std::set<uint32_t>> hits;
  for (const auto& [m, list] : c.probe_hits_by_mod) hits[std::string(m->inner->name)].insert(list.begin(), list.end());
  return fmt::format("units={} rec={} hits={} syms={} assigns={} called={}", units, rec, hits, syms, assigns, called);
}

// Spans (result, elapsed, flags, collector), modules (load time, probe count, imports) and
// every non-empty unit collector, in name order. Probe lists compare as sets: a merge sorts
// and deduplicates them, a recording process keeps hit order.
inline std::string dump_graph(const CorePGraph& core) {
  std::map<std::string, std::string> lines;
  for (const auto& e : core.spans) {
    const CoverageSpan& s = *e.value;
    lines["span " + s.display()] = fmt::format("result={} elapsed={} flags={:#x} {}", static_cast<int>(s.result),
                                               s.elapsed.count(), s.flags, dump_collector(s.collector));
  }
  for (const auto& box : core.modules) {
    const SourceModuleCore& m = *box;
    std::set<std::string> imports;
    for (const ModuleCore* i : m.inner->imported_mods) imports.insert(std::string(i->name));
    lines["module " + std::string(m.inner->name)] = fmt::format(
        "load={} probes={} imports={}", m.inner->load_time.count(), m.probe_offsets.size(), imports);
    for (const auto& u : m.units)
      if (u->collector && !(*u->collector)->empty())
        lines["unit " + unit_name(u.get())] = dump_collector(**u->collector);
  }
  std::string out;
  for (const auto& [k, v] : lines) out += k + ": " + v + "\n";
  return out;
}

// Destroys what a session decoded that no container owns (spans and modules of deltas and
// bundles), as a connection's session does when it goes away; owned objects are skipped.
inline void drop_unowned(graph_serde::DeserializeSession& ds) { ds.destroy_unowned(); }

}  // namespace vorn::pgraph::merge_testing
