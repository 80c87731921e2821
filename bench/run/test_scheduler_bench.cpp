// Collected tests matched with the baselines' tests: BM_HandleCollected hands 10^5 collected
// ids to a test scheduler whose registry holds the same 10^5 baseline tests (selection filter
// on, every tenth test selected, so 10^4 tasks are staged); BM_MapInOut moves the same ids out
// of one std::map into another. Run both in one process and compare the ratio.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "base/error.h"
#include "run/test_scheduler.h"
#include "scheduler/testing/scripted_hub.h"
#include "live/lang_session.h"
#include "live/load_plan.h"
#include "live/session_config.h"
#include "run/test_registry.h"
#include "scheduler/scheduler.h"

namespace {

using namespace std::chrono_literals;
using namespace vorn;

constexpr int kTests = 100000;

// One list, built on first use, feeds the registry, the collected tests and the map benchmark, so
// the ids match by construction. Index 12345 gives `tests/m0123.py::test_12345`. The test number
// is not padded, so list order differs from string order: `test_10` sorts before `test_2`.
const std::vector<std::string>& ids() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kTests; ++i) out.push_back(fmt::format("tests/m{:04}.py::test_{}", i / 100, i));
    return out;
  }();
  return v;
}

// Holds the registry and load plan that the scheduler reaches through the interface. Every
// collected id is meant to match a test already registered, so `add_test` calls `fatal` instead of
// letting a mismatch be measured as work.
struct Selection final : run::TestSelection {
  run::TestRegistry reg;
  live::LoadPlan plan;
  run::TestRegistry& registry() override { return reg; }
  live::LoadPlan& load_plan() override { return plan; }
  bool failed_to_load(std::string_view) const override { return false; }
  run::TestDef* add_test(std::string_view, std::chrono::nanoseconds, live::LangSession&,
                         std::vector<const run::TestFixture*>, scheduler::QueueId, std::optional<bool>,
                         std::optional<uint8_t>, std::chrono::nanoseconds) override {
    fatal("no new tests in this benchmark");
  }
  void copy_excluded_coverage(live::LangSession&) override {}
};

// Never asked: the selection above answers for it.
struct NoLang final : live::LangSession {
  live::Session& inner() override { fatal("unused"); }
  live::TestScope load_test_scope() override { fatal("unused"); }
  live::TestModuleResult get_module_by_test(std::string_view) override { fatal("unused"); }
  void use_baseline(const pgraph::CorePGraph*) override {}
  live::ModuleResult get_child_module(live::ModuleRef, std::string_view) override { fatal("unused"); }
  std::optional<pgraph::ModuleCoreRef> try_load_module(const lpath::LogicalPath&, const pgraph::ModuleInit&) override {
    fatal("unused");
  }
  bool ensure_env(const pgraph::ModuleEnv&) override { fatal("unused"); }
  std::string format_pos(const pgraph::SourceModuleCore&, pgraph::SourceOffset) override { fatal("unused"); }
  std::string format_range(const pgraph::SourceModuleCore&, pgraph::SourceOffset, pgraph::SourceOffset) override {
    fatal("unused");
  }
};

// Builds a scheduler whose registry already holds every id. Its hub is scripted and shares one
// virtual clock with it, and its database is the offline one.
std::unique_ptr<run::TestScheduler> make_scheduler() {
  auto clock = std::make_shared<scheduler::testing::VirtualClock>();
  run::TestSchedulerArgs a;
  a.scheduler.parallel.workers_per_node = 8;
  a.scheduler.hub = std::make_unique<scheduler::testing::ScriptedHub>(clock);
  a.scheduler.db = scheduler::testing::offline_db();
  a.scheduler.clock = clock;
  a.scheduler.env.web_addr = "http://web.example/";
  a.config = std::make_shared<live::SessionConfig>();
  a.project = env::ProjectConfig::create("");
  auto sel = std::make_unique<Selection>();
  sel->plan.collect_filter = true;
  for (int i = 0; i < kTests; ++i) {
    const std::string& id = ids()[static_cast<size_t>(i)];
    // The file part of the id is what precedes `::`, so `tests/m0123.py::test_12345` is interned
    // as `tests/m0123.py`.
    run::TestDef* t = sel->reg.insert(run::TestDef::new_raw(id, sel->reg.intern(id.substr(0, id.find("::"))),
                                                            sel->reg.intern("tests"), sel->reg.intern(""), 1s, {},
                                                            scheduler::QueueId::Regular, 0s));
    t->task_def.select.in_scope = true;
    // Test 12340 is selected and test 12345 is not, though both are in scope.
    t->task_def.select.selected = i % 10 == 0;
  }
  // `sel` is null after this move, so the plan and the registry must be filled before it.
  a.selection = std::move(sel);
  return run::TestScheduler::create(std::move(a));
}

void BM_HandleCollected(benchmark::State& state) {
  std::vector<run::CollectedTest> collected;
  for (const std::string& id : ids()) collected.push_back(run::CollectedTest{id, {}, scheduler::QueueId::Regular, {}, {}, {}, {}});
  NoLang lang;
  for (auto _ : state) {
    state.PauseTiming();
    // Staging changes the scheduler, so each measured call gets a fresh one, built while the timer
    // is stopped.
    std::unique_ptr<run::TestScheduler> ts = make_scheduler();
    state.ResumeTiming();
    ts->handle_collected(collected, {}, lang);
    benchmark::DoNotOptimize(ts->tasks.size());
    state.PauseTiming();
    // Destroyed explicitly while the timer is stopped; left to the end of the loop body, the
    // teardown would run after `ResumeTiming` and be counted.
    ts.reset();
    state.ResumeTiming();
  }
}

struct Item {
  std::string name;
  int64_t a = 0, b = 0;
};

// Each iteration fills `from` untimed, then times one lookup, unlink and insert per id. Items sit
// behind pointers, so moving an entry never copies one.
void BM_MapInOut(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::map<std::string, std::unique_ptr<Item>, std::less<>> from, to;
    for (const std::string& id : ids()) from.emplace(id, std::make_unique<Item>(Item{id}));
    state.ResumeTiming();
    for (const std::string& id : ids()) {
      // `extract` hands over the node itself, with no allocation and no copy of the key. Each id
      // is in `from` exactly once, so the handle is never empty here; for an absent id it would
      // be, and `mapped()` on it is undefined.
      auto node = from.extract(id);
      // Writes through the pointer, so the loop also touches the item and not just the tree.
      node.mapped()->a += 1;
      to.insert(std::move(node));
    }
    benchmark::DoNotOptimize(to.size());
    state.PauseTiming();
    // By now `from` is empty and `to` holds all the nodes; clearing here keeps their release out
    // of the measured time, as the maps' destructors run after `ResumeTiming`.
    from.clear();
    to.clear();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_HandleCollected)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapInOut)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
