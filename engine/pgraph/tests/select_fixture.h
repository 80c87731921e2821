// Hand-built baseline and current graphs for the diff, usage-index and walk tests, with a
// fake loader, a fake test registry and a stand-in for the selector's driving loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "pgraph/core_pgraph.h"
#include "pgraph/pgraph.h"
#include "pgraph/pgraph_diff.h"
#include "pgraph/pgraph_map.h"
#include "pgraph/pgraph_walker.h"
#include "pgraph/usage_index.h"
#include "test_util.h"

namespace vorn::pgraph::testing {

using graph_serde::StableAlloc;
using graph_serde::StableAllocRef;

// Ranges print as "<rel path>[<start>..<end>)"; nothing is loaded.
class FakeLoader : public PGraphLoader {
 public:
  // Declines every module, so the code under test takes its path for a module that cannot be
  // loaded. The paths asked for are kept in order for the tests to check.
  std::optional<ModuleCoreRef> try_load_module(const lpath::LogicalPath& path, const ModuleInit&) override {
    load_attempts.push_back(path.display());
    return std::nullopt;
  }
  // Accepts any environment and keeps its address, so an entry is good only while that environment
  // lives.
  bool ensure_env(const ModuleEnv& env) override {
    ensured.push_back(&env);
    return true;
  }
  std::string format_pos(const SourceModuleCore& m, SourceOffset o) override {
    return fmt::format("{}@{}", m.inner->rel_path.string(), o);
  }
  std::string format_range(const SourceModuleCore& m, SourceOffset s, SourceOffset e) override {
    // Lets a test run code at the moment a range is formatted. An unset hook is skipped, since
    // calling an empty std::function would throw.
    if (on_format) on_format();
    return fmt::format("{}[{}..{})", m.inner->rel_path.string(), s, e);
  }

  std::vector<std::string> load_attempts;
  std::vector<const ModuleEnv*> ensured;
  std::function<void()> on_format;
};

struct Requirement {
  std::string test;
  // Points to the caller's job and is not a copy, so the job must outlive the registry's entries.
  const JobRef* job;
  std::string reason;
  bool reusable;
};

class FakeRegistry : public PGraphWalkHandler {
 public:
  // Appends on each call without looking for duplicates, so a test marked twice is listed twice.
  void mark_required(std::string_view test, const JobRef& job, std::string reason, bool reusable) override {
    required.push_back({std::string(test), &job, std::move(reason), reusable});
  }
  void mark_selected(std::string_view test, const JobRef& job, std::string reason) override {
    // A selection carries no reusable flag, so the field is filled with false and says nothing
    // here.
    selected.push_back({std::string(test), &job, std::move(reason), false});
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Requirement& r : required) out.push_back(r.test);
    return out;
  }

  std::vector<Requirement> required;
  std::vector<Requirement> selected;
};

struct UnitSpec {
  u128 hash;
  uint32_t start;
  uint8_t flags = kUnitFunction;
};

// Builds records in one arena.
struct GraphSide {
  // The arena comes first because env is built in it.
  StableAllocRef arena = StableAlloc::create();
  lpath::LogicalRootRef root = registry().intern(lpath::LogicalRoot::project_uri("host/select/repo"));
  // Cores made by this side point to this member, so a GraphSide must stay where it is once it has
  // made one.
  ModuleEnv env{*arena};

  // The tag stands in for file content: modules given different tags have different hashes,
  // without any source text.
  static ModuleHash content(uint8_t tag) {
    ModuleHash h;
    h.bytes[0] = tag;
    return h;
  }

  ModuleCore make_core(std::string_view name, std::string_view rel, ModuleHash hash) {
    ModuleInit init = ModuleInit::with_alloc({name, &env, 0}, *arena);
    return ModuleCore::create(*arena, init, lpath::LogicalPathBuf{root, std::string(rel)}, hash);
  }

  SourceModuleCore make_module(std::string_view name, std::string_view rel, uint8_t content_tag,
                               uint32_t size) {
    ModuleCore& core = arena->alloc(make_core(name, rel, content(content_tag)));
    // The line count is made up from the size: 95 gives 1 + 9 = 10 lines. The git hash is taken
    // from the path, so it does not change with the content tag.
    return SourceModuleCore::create(*arena, &core, SourceOffset(size), 1 + size / 10, GitHash::blob(rel));
  }

  void add_units(SourceModuleCore& m, const std::vector<UnitSpec>& units) {
    for (const UnitSpec& u : units) {
      const auto ordinal = static_cast<uint32_t>(m.units.len());
      CodeUnit& unit = *m.units.push_box(
          CodeUnit::create(*arena, &m, SourceOffset(u.start), 1 + u.start / 10, ordinal, u.flags));
      // The hash is set directly, so a test decides which units look equal on the two sides.
      unit.hash = u.hash;
    }
  }

  SymbolCore* symbol(ScopeCore& scope, std::string_view name) {
    SymbolCore& s = SymbolCore::create(*arena, name);
    scope.defs.insert(&s);
    return &s;
  }
  ScopeCore& child_scope(ScopeCore& scope, std::string_view name) {
    return scope.own_children.insert(arena->intern_str(name), ScopeCore(*arena));
  }
};

inline CodeUnit& unit(SourceModuleCore* m, size_t i) {
  // The lookup gives null past the end, which the check turns into a clear failure. The two stars
  // then go through the pointer and the box.
  StableBox<CodeUnit>* u = m->units.get(i);
  check(u != nullptr, "index out of bounds");
  return **u;
}

inline JobRef test_job() {
  JobRef job;
  job.pretty_id = "job-1";
  job.branch = "main";
  return job;
}

// A baseline (CorePGraph) and a live graph built side by side; `run` plays the selector.
struct SelectFixture {
  // Both sides are declared before the graphs that use their arenas, so they are built first and
  // destroyed last.
  GraphSide base_side;
  GraphSide live_side;
  CorePGraph base = CorePGraph::create(*base_side.arena, test_job());
  PGraph live{live_side.arena, test_job()};
  FakeLoader loader;
  FakeRegistry registry;

  SelectFixture() {
    base.module_envs.push_box(ModuleEnv(*base_side.arena));
    ModuleEnv* le = live.add_module_env(ModuleEnv(*live_side.arena));
    (void)le;
  }

  // Good only until prepare, which moves base away. Build all baseline records before that call.
  ModuleEnv* base_env() { return base.module_envs.get(0)->get(); }

  SourceModuleCore* base_module(std::string_view name, std::string_view rel, uint8_t tag, uint32_t size,
                                const std::vector<UnitSpec>& units) {
    SourceModuleCore* m = base.modules.push_box(base_side.make_module(name, rel, tag, size)).get();
    // make_module leaves the core pointing to the side's own environment; it is moved over to the
    // one the baseline graph owns.
    m->inner->env = base_env();
    base_side.add_units(*m, units);
    return m;
  }
  SourceModuleCore* live_module(std::string_view name, std::string_view rel, uint8_t tag, uint32_t size,
                                const std::vector<UnitSpec>& units) {
    SourceModuleCore* m = live.add_file_module(live_side.make_module(name, rel, tag, size));
    live_side.add_units(*m, units);
    // Registered after its units are in place, so the graph gets a complete module.
    live.add_module(ModuleCoreRef::source(m));
    return m;
  }
  // The same module on both sides.
  std::pair<SourceModuleCore*, SourceModuleCore*> both(std::string_view name, std::string_view rel, uint8_t tag,
                                                       uint32_t size, const std::vector<UnitSpec>& units) {
    return {base_module(name, rel, tag, size, units), live_module(name, rel, tag, size, units)};
  }
  ModuleCore* base_bin(std::string_view name, std::string_view rel, uint8_t tag) {
    ModuleCore* m = base.bin_modules.push_box(base_side.make_core(name, rel, GraphSide::content(tag))).get();
    m->env = base_env();
    return m;
  }
  ModuleCore* live_bin(std::string_view name, std::string_view rel, uint8_t tag) {
    ModuleCore* m = live.add_bin_module(live_side.make_core(name, rel, GraphSide::content(tag)));
    live.add_module(ModuleCoreRef::binary(m));
    return m;
  }

  // Spans exist on the baseline side only. The collector keeps plain pointers, so the units passed
  // should be baseline ones.
  CoverageSpan* span(std::string_view typ, std::string_view name, SpanResult result,
                     std::vector<CodeUnit*> units = {}) {
    StableAlloc& a = *base_side.arena;
    const std::string_view key = a.intern_str(fmt::format("{}:{}", typ, name));
    CoverageSpan s = CoverageSpan::create(a, typ, name, 0, key);
    s.result = result;
    CoverageSpan* p = base.spans.insert(key, StableBox<CoverageSpan>::create(a, std::move(s))).get();
    for (CodeUnit* u : units) p->collector.units.insert(u);
    return p;
  }

  DepsCollector& collector(CodeUnit& u) { return u.ensure_collector(*base_side.arena); }

  // ---- the selector's loop ----
  std::unique_ptr<PGraphDiff> diff;
  std::optional<UsageIndex> index;
  std::optional<PGraphWalker> walker;
  RelPathSet unchanged;
  std::optional<BaselineReport> report;

  // Diffs, indexes and prepares the walker (which then holds the report).
  void prepare() {
    // The baseline graph moves into the diff here. Later steps must use diff->baseline, as base no
    // longer holds the records.
    diff = std::make_unique<PGraphDiff>(live, loader, base_side.arena, std::move(base));
    BaselineReport r = BaselineReport::create(*base_side.arena, *diff->baseline.job);
    // Takes the report by name, so this has to come before the report is moved into the walker
    // below.
    diff->build(unchanged, r);
    index.emplace(UsageIndex::create(diff->baseline));
    // The walker is sized by the number of indexed units, so the index must exist first.
    walker.emplace(PGraphWalker::create(std::move(r), index->units.size()));
    walker->init_results(diff->baseline);
  }

  // Walks every change the diff found, one group per hunk, alias, binary module and
  // added import binding, deleted module, with a new walk for each group.
  void walk_changes() {
    PGraphWalker& w = *walker;
    for (const ModuleDiff& md : diff->module_diffs) {
      for (const DiffHunk& h : md.units.hunks) {
        // A hunk with nothing before it is a pure insertion and has no baseline unit to start
        // from.
        if (h.before.len() == 0) continue;
        // The range is half open: a hunk with before from 2 to 4 marks units 2 and 3.
        for (uint32_t i = h.before.start; i < h.before.end; ++i) {
          w.mark_unit_affected(registry, diff->map, *index, unit(md.baseline, i));
        }
        // Reset after the whole hunk and not after each unit, so the units of one hunk share a
        // walk.
        w.reset_visits();
      }
    }
    for (SymbolCore* s : diff->modified_aliases) {
      w.mark_symbol_affected(registry, diff->map, *index, *s);
      w.reset_visits();
    }
    for (const AddedAlias& a : diff->added_aliases) {
      // The alias is new, so the walk is given the baseline module and the name to look for in
      // place of a baseline symbol.
      w.mark_added_alias_affected(registry, diff->map, *index, *a.baseline_module, a.symbol->name);
      w.reset_visits();
    }
    for (ModuleCore* m : diff->changed_bin_modules) {
      w.mark_bin_mod_affected(registry, diff->map, *index, *m);
      w.reset_visits();
    }
    for (auto& box : diff->baseline.modules) {
      // A module with a live counterpart is not deleted; its changes were walked through the hunks
      // above.
      if (diff->map.mapped_module(*box) != nullptr) continue;
      // The entry stays on the stack while the module's units are marked, so it can be part of
      // their reasons. Each push needs its pop, or it would leak into the next group.
      w.stack.push(ExplainDeletedModule{box.get()});
      for (auto& u : box->units) w.mark_unit_affected(registry, diff->map, *index, *u);
      w.stack.pop();
      w.reset_visits();
    }
  }

  void run() {
    prepare();
    walk_changes();
  }

  // Gives the reason of the first mark for the test, in marking order; later ones are ignored.
  // Tests that were selected but not required get the fallback text.
  std::string reason_of(std::string_view test) const {
    for (const Requirement& r : registry.required) {
      if (r.test == test) return r.reason;
    }
    return "<not required>";
  }
};

}  // namespace vorn::pgraph::testing
