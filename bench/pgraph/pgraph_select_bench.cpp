// Test selection over a synthetic program: the baseline diff, the usage index and the
// affected walks for one changed code unit, as the selector runs them per baseline.
//
// The program has N modules of 50 units each, in 10 layers; functions of one layer call
// and read symbols of the next, module bodies import a few modules of the next layer, and
// 10·N tests each ran a path of about 30 units through the layers (N = 1,000: 50,000
// units, 10,000 tests). Graph construction and release are not timed. Counters:
//   diff_ms, index_ms, walk_ms  the three phases of one iteration
//   required                    tests the change requires
//   peak_new_MB                 peak of live operator-new bytes during the timed work,
//                               above the level before it (the index, the walker, the diff)
//   held_MB                     heap (malloc, arenas included) still held by the diff,
//                               the index and the walker after the walk
//   peak_rss_MB                 the process's resident high-water mark, both graphs included
//   touched_modules             modules of the units the walk reached
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lpath/logical_root.h"
#include "pgraph/core_pgraph.h"
#include "pgraph/pgraph.h"
#include "pgraph/pgraph_diff.h"
#include "pgraph/pgraph_walker.h"
#include "pgraph/usage_index.h"

// ---- live heap bytes through operator new ----

namespace {
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void* counted_alloc(size_t n, size_t align) {
  void* p = align <= alignof(std::max_align_t) ? std::malloc(n) : std::aligned_alloc(align, (n + align - 1) / align * align);
  if (p == nullptr) throw std::bad_alloc();
  const int64_t now = g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                      static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void counted_free(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
}  // namespace

void* operator new(size_t n) { return counted_alloc(n, 0); }
void* operator new[](size_t n) { return counted_alloc(n, 0); }
void* operator new(size_t n, std::align_val_t a) { return counted_alloc(n, static_cast<size_t>(a)); }
void* operator new[](size_t n, std::align_val_t a) { return counted_alloc(n, static_cast<size_t>(a)); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { counted_free(p); }

namespace {

using namespace vorn;
using namespace vorn::pgraph;
using graph_serde::StableAlloc;
using graph_serde::StableAllocRef;

constexpr uint32_t kUnitsPerModule = 50;
constexpr uint32_t kLayers = 10;

class NullLoader : public PGraphLoader {
 public:
  std::optional<ModuleCoreRef> try_load_module(const lpath::LogicalPath&, const ModuleInit&) override {
    return std::nullopt;
  }
  bool ensure_env(const ModuleEnv&) override { return true; }
  std::string format_pos(const SourceModuleCore&, SourceOffset o) override { return fmt::format("@{}", o); }
  std::string format_range(const SourceModuleCore& m, SourceOffset s, SourceOffset e) override {
    return fmt::format("File \"{}\", {}..{}", m.inner->rel_path.string(), s, e);
  }
};

class CountingRegistry : public PGraphWalkHandler {
 public:
  void mark_required(std::string_view, const JobRef&, std::string reason, bool) override {
    ++required;
    reason_bytes += reason.size();
  }
  void mark_selected(std::string_view, const JobRef&, std::string) override {}
  size_t required = 0;
  size_t reason_bytes = 0;
};

// One side of the program: its modules, each with its units and module-scope symbols (one
// per function, named after it, plus three import bindings into the next layer).
struct Program {
  uint32_t n_modules;
  uint32_t per_layer;
  lpath::LogicalRootRef root = lpath::LogicalRootRegistry::init().intern(lpath::LogicalRoot::project_uri("bench/select"));

  uint32_t layer_of(uint32_t m) const { return m / per_layer; }
  uint32_t next_layer_module(uint32_t m, uint32_t pick) const {
    const uint32_t l = layer_of(m) + 1;
    return l * per_layer + pick % per_layer;
  }
  static u128 unit_hash(uint32_t m, uint32_t u) { return (u128{m + 1} << 32) | (u + 1); }

  // Builds the modules into `add`; `changed` (module, unit) gets another hash.
  template <class AddModule>
  std::vector<SourceModuleCore*> build(StableAlloc& arena, ModuleEnv* env, AddModule&& add,
                                       std::pair<uint32_t, uint32_t> changed) const {
    std::vector<SourceModuleCore*> mods;
    mods.reserve(n_modules);
    for (uint32_t m = 0; m < n_modules; ++m) {
      const std::string name = fmt::format("pkg.l{}.m{}", layer_of(m), m);
      ModuleInit init = ModuleInit::with_alloc({name, env, 0}, arena);
      ModuleHash hash;
      hash.bytes[0] = 1;
      hash.bytes[1] = static_cast<uint8_t>(m);
      hash.bytes[2] = static_cast<uint8_t>(m >> 8);
      ModuleCore& core = arena.alloc(
          ModuleCore::create(arena, init, lpath::LogicalPathBuf{root, fmt::format("pkg/m{}.py", m)}, hash));
      SourceModuleCore* sm = add(SourceModuleCore::create(arena, &core, SourceOffset(kUnitsPerModule * 100),
                                                          kUnitsPerModule * 10, GitHash{}));
      for (uint32_t u = 0; u < kUnitsPerModule; ++u) {
        CodeUnit& unit = *sm->units.push_box(
            CodeUnit::create(arena, sm, SourceOffset(u * 100), u * 10 + 1, u, u == 0 ? 0 : kUnitFunction));
        unit.hash = changed == std::pair{m, u} ? ~unit_hash(m, u) : unit_hash(m, u);
        if (u > 0) unit.add_assigned(&SymbolCore::create(arena, fmt::format("f{}", u)));
      }
      // The module scope: the functions' symbols, then the import bindings.
      for (uint32_t u = 1; u < kUnitsPerModule; ++u) {
        for (SymbolCore* s : unit_at(sm, u).assigns) sm->inner->symtable.defs.insert(s);
      }
      mods.push_back(sm);
    }
    // Import bindings and calls into the next layer.
    for (uint32_t m = 0; m < n_modules; ++m) {
      if (layer_of(m) + 1 >= kLayers) continue;
      SourceModuleCore* sm = mods[m];
      for (uint32_t k = 0; k < 3; ++k) {
        const uint32_t target = next_layer_module(m, m * 7 + k * 13);
        const uint32_t fn = 1 + (m + k * 17) % (kUnitsPerModule - 1);
        SymbolCore& alias = SymbolCore::create(arena, fmt::format("imp{}", k));
        alias.add_alias_target(*mods[target]->inner->symtable.defs.get(fmt::format("f{}", fn)));
        sm->inner->symtable.defs.insert(&alias);
        sm->inner->imported_mods.insert(mods[target]->inner);
        unit_at(sm, 0).add_assigned(&alias);
        // Functions of this module read the binding and depend on the callee.
        for (uint32_t u = 1 + k; u < kUnitsPerModule; u += 7) {
          unit_at(sm, u).uses.insert(&alias);
          unit_at(sm, u).add_static_dep(&unit_at(mods[target], fn));
        }
      }
    }
    return mods;
  }

  static CodeUnit& unit_at(SourceModuleCore* m, uint32_t u) { return **m->units.get(u); }
};

struct Graphs {
  StableAllocRef base_arena = StableAlloc::create();
  StableAllocRef live_arena = StableAlloc::create();
  std::unique_ptr<CorePGraph> base;
  std::unique_ptr<PGraph> live;
};

std::unique_ptr<Graphs> make_graphs(const Program& p, uint32_t n_tests, std::pair<uint32_t, uint32_t> changed) {
  auto g = std::make_unique<Graphs>();
  StableAlloc& ba = *g->base_arena;
  g->base = std::make_unique<CorePGraph>(CorePGraph::create(ba, JobRef{}));
  CorePGraph& base = *g->base;
  ModuleEnv* benv = base.module_envs.push_box(ModuleEnv(ba)).get();
  std::vector<SourceModuleCore*> bmods =
      p.build(ba, benv, [&](SourceModuleCore m) { return base.modules.push_box(std::move(m)).get(); }, {~0u, ~0u});

  g->live = std::make_unique<PGraph>(g->live_arena, JobRef{});
  PGraph& live = *g->live;
  ModuleEnv* lenv = live.add_module_env(ModuleEnv(*g->live_arena));
  p.build(*g->live_arena, lenv,
          [&](SourceModuleCore m) {
            SourceModuleCore* sm = live.add_file_module(std::move(m));
            live.add_module(ModuleCoreRef::source(sm));
            return sm;
          },
          changed);

  // Module bodies run at load time: each collector holds the bodies of what it imports.
  for (uint32_t m = 0; m < p.n_modules; ++m) {
    CodeUnit& body = Program::unit_at(bmods[m], 0);
    DepsCollector& c = body.ensure_collector(ba);
    for (ModuleCore* imported : bmods[m]->inner->imported_mods) {
      for (SourceModuleCore* sm : bmods) {
        if (sm->inner == imported) {
          c.units.insert(&Program::unit_at(sm, 0));
          break;
        }
      }
    }
  }

  // Tests: a path of two functions per layer, from a random module of layer 0 down.
  std::mt19937 rng(42);
  for (uint32_t t = 0; t < n_tests; ++t) {
    const std::string name = fmt::format("test_{}", t);
    const std::string_view key = ba.intern_str(fmt::format("test:{}", name));
    CoverageSpan s = CoverageSpan::create(ba, "test", name, 0, key);
    s.result = t % 10 == 0 ? SpanResult::Failed : SpanResult::Ok;
    uint32_t m = rng() % p.per_layer;
    for (uint32_t l = 0; l < kLayers; ++l) {
      for (int k = 0; k < 2; ++k) s.collector.units.insert(&Program::unit_at(bmods[m], 1 + rng() % (kUnitsPerModule - 1)));
      s.collector.units.insert(&Program::unit_at(bmods[m], 0));
      if (l + 1 < kLayers) m = p.next_layer_module(m, rng());
    }
    base.spans.insert(key, StableBox<CoverageSpan>::create(ba, std::move(s)));
  }
  return g;
}

int64_t read_status_kb(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(f, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stoll(line.substr(prefix.size()));
  }
  return 0;
}

// The change: a function in the middle layer (few tests reach it), or the body of a module
// in the deepest layer, which the bodies of its importers ran at load time, and theirs in
// turn, up to the tests (many tests reach it).
void run_select(benchmark::State& state, bool deep_body) {
  const auto n_modules = static_cast<uint32_t>(state.range(0));
  const Program p{n_modules, n_modules / kLayers};
  const uint32_t n_tests = n_modules * 10;
  const std::pair<uint32_t, uint32_t> changed =
      deep_body ? std::pair{n_modules - p.per_layer / 2, 0u} : std::pair{n_modules / 2 + 3, 25u};
  double diff_ms = 0, index_ms = 0, walk_ms = 0;
  int64_t peak_new = 0, held = 0, peak_rss = 0;
  size_t required = 0, touched = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Graphs> g = make_graphs(p, n_tests, changed);
    NullLoader loader;
    CountingRegistry registry;
    std::optional<PGraphDiff> diff;
    std::optional<UsageIndex> index;
    std::optional<PGraphWalker> walker;
    const size_t heap_before = mallinfo2().uordblks;
    const int64_t live_before = g_live.load();
    g_peak.store(live_before);
    state.ResumeTiming();

    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    diff.emplace(*g->live, loader, g->base_arena, std::move(*g->base));
    RelPathSet unchanged;
    BaselineReport report = BaselineReport::create(*g->base_arena, *diff->baseline.job);
    diff->build(unchanged, report);
    const auto t1 = Clock::now();
    index.emplace(UsageIndex::create(diff->baseline));
    const auto t2 = Clock::now();
    walker.emplace(PGraphWalker::create(std::move(report), index->units.size()));
    walker->init_results(diff->baseline);
    for (const ModuleDiff& md : diff->module_diffs) {
      for (const DiffHunk& h : md.units.hunks) {
        for (uint32_t i = h.before.start; i < h.before.end; ++i) {
          walker->mark_unit_affected(registry, diff->map, *index, **md.baseline->units.get(i));
        }
        walker->reset_visits();
      }
    }
    for (SymbolCore* s : diff->modified_aliases) walker->mark_symbol_affected(registry, diff->map, *index, *s);
    for (const AddedAlias& a : diff->added_aliases)
      walker->mark_added_alias_affected(registry, diff->map, *index, *a.baseline_module, a.symbol->name);
    const auto t3 = Clock::now();

    // Releasing the graphs is not part of the measure.
    state.PauseTiming();
    diff_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    index_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
    walk_ms += std::chrono::duration<double, std::milli>(t3 - t2).count();
    peak_new = std::max(peak_new, g_peak.load() - live_before);
    held = static_cast<int64_t>(mallinfo2().uordblks) - static_cast<int64_t>(heap_before);
    peak_rss = std::max(peak_rss, read_status_kb("VmHWM"));
    required = registry.required;
    touched = walker->touched_modules.size();
    walker.reset();
    index.reset();
    diff.reset();
    g.reset();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["diff_ms"] = diff_ms / n;
  state.counters["index_ms"] = index_ms / n;
  state.counters["walk_ms"] = walk_ms / n;
  state.counters["required"] = static_cast<double>(required);
  state.counters["peak_new_MB"] = static_cast<double>(peak_new) / (1 << 20);
  state.counters["held_MB"] = static_cast<double>(held) / (1 << 20);
  state.counters["peak_rss_MB"] = static_cast<double>(peak_rss) / 1024;
  state.counters["touched_modules"] = static_cast<double>(touched);
  state.counters["units"] = n_modules * kUnitsPerModule;
  state.counters["tests"] = n_tests;
}

void BM_PGraphSelect_OneChangedFunction(benchmark::State& state) { run_select(state, false); }
void BM_PGraphSelect_OneChangedDeepBody(benchmark::State& state) { run_select(state, true); }

}  // namespace

BENCHMARK(BM_PGraphSelect_OneChangedFunction)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PGraphSelect_OneChangedDeepBody)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(5);
