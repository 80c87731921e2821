// The master's event loop over results. BM_Master_Results/0 polls 10^5 results (256
// workers, empty coverage) through MasterSession::poll_events; BM_Master_SchedulerOnly polls
// the same bytes through the scheduler alone (what BM_Scheduler_Results measures), so their
// ratio is what the master adds per result. BM_Master_Results/20 gives each result a delta
// of 20 covered units; BM_Master_SyncDeltaOnly merges the same deltas with one coverage
// syncer per worker and nothing else. Compare each pair in one run.
#include <benchmark/benchmark.h>

#include <deque>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "base/msg_codec.h"
#include "graph_fixture.h"
#include "master_fakes.h"
#include "live/coverage_syncer.h"
#include "py_source/py_session.h"
#include "run/coverage_msg.h"
#include "run/master.h"
#include "run/worker/worker.h"
#include "scheduler/testing/scripted_hub.h"

namespace vorn::run {
namespace {

using namespace std::chrono_literals;
namespace st = scheduler::testing;
using pgraph::merge_testing::ModuleSpec;

// Prepares every worker's coverage messages in advance, wraps them as hub events, and measures how
// fast a master with connected workers drains them. `Streams` encodes the messages, `make_batches`
// turns them into events, `Run::master` builds a master that expects exactly those results, and
// `time_results` calls a given drain step until the hub is idle. One numbering ties them together:
// message k of worker w is result `w * per + k`, and the streams, the events and the hand-out of
// tasks all have to use it. The last benchmark feeds the same messages straight to coverage
// syncers.
constexpr size_t kWorkers = 256;
constexpr size_t kResults = 100'000;
constexpr size_t kUnits = 20;

// One module with enough units for a 20-unit delta per result.
const std::vector<ModuleSpec>& modules() {
  // Unit 0 has no function flag; the loop adds units 1 to 20, the range from which a result's
  // delta is drawn.
  static const std::vector<ModuleSpec> specs = [] {
    ModuleSpec m{"pkg.wide", "pkg/wide.py", {0}, {"f"}, 4};
    for (size_t i = 0; i < kUnits; ++i) m.unit_flags.push_back(pgraph::kUnitFunction);
    return std::vector<ModuleSpec>{m};
  }();
  return specs;
}

class BenchLang final : public live::testing::LoaderLang<pgraph::merge_testing::WorkspaceLoader> {
 public:
  BenchLang() { loader.workspace = modules(); }
};

using BenchProcess = testing::BasicFakeProcess<BenchLang>;

// The tests are registered before the scheduler exists, so nothing should be added later and
// `add_test` aborts. No coverage is copied either.
struct Selection final : TestSelection {
  TestRegistry reg;
  live::LoadPlan plan;
  TestRegistry& registry() override { return reg; }
  live::LoadPlan& load_plan() override { return plan; }
  bool failed_to_load(std::string_view) const override { return false; }
  TestDef* add_test(std::string_view, std::chrono::nanoseconds, live::LangSession&, std::vector<const TestFixture*>,
                    scheduler::QueueId, std::optional<bool>, std::optional<uint8_t>, std::chrono::nanoseconds) override {
    fatal("no new tests in this benchmark");
  }
  void copy_excluded_coverage(live::LangSession&) override {}
};

// Fifty tests share a file: number 123 becomes `tests/test_mod_2.py::test_123`.
std::string test_id(size_t i) { return fmt::format("tests/test_mod_{}.py::test_{}", i / 50, i); }

// Per worker, its results' coverage messages: the first carries the worker's whole graph.
struct Streams {
  std::vector<std::vector<std::vector<uint8_t>>> coverage;  // [worker][k]: encoded CoverageMsg

  explicit Streams(size_t units_per_result) : coverage(kWorkers) {
    // Rounded up: (100,000 + 255) / 256 = 391. Workers 0 to 254 get 391 results each, and the last
    // gets the remaining 295.
    const size_t per = (kResults + kWorkers - 1) / kWorkers;
    for (size_t w = 0; w < kWorkers; ++w) {
      // One graph and one serialize session per worker, kept across its results. A message
      // therefore builds on those before it, and they have to be merged in order of k.
      pgraph::PGraph g{graph_serde::StableAlloc::create(), pgraph::merge_testing::test_job()};
      g.enable_delta();
      pgraph::ModuleEnv* env = pgraph::merge_testing::add_env(g);
      pgraph::SourceModuleCore* m = pgraph::merge_testing::add_source_module(g, env, modules()[0]);
      graph_serde::SerializeSession ss;
      for (size_t k = 0; k < per && w * per + k < kResults; ++k) {
        if (units_per_result == 0) {
          // The case without units still keeps one message per result, so indexing by k works for
          // both.
          coverage[w].push_back(encode_msg(CoverageMsg(cov::Empty{})));
          continue;
        }
        pgraph::CoverageSpan* t = g.get_span("test", test_id(w * per + k), 0x20);
        for (size_t u = 1; u <= units_per_result; ++u) t->collector.add_callee(pgraph::merge_testing::unit(m, u));
        t->result = pgraph::SpanResult::Ok;
        // Set again for each result, since `take_delta` is called once per pass.
        if (g.delta) g.delta->modules = {m};
        // Only the worker's first message asks for the baseline; the merging side relies on that
        // to have a graph before later deltas arrive.
        coverage[w].push_back(encode_msg(take_delta(g, ss, k == 0)));
      }
    }
  }
};

struct Run {
  explicit Run(size_t units) : streams(units) {}

  // The results as the workers send them, for the task ids a master gives its tests.
  void make_batches(TestScheduler& ts) {
    // Batch k holds the k-th result of each worker, so the workers' results arrive interleaved.
    // From k = 295 on, worker 255 has none left and a batch holds 255 events.
    const size_t per = (kResults + kWorkers - 1) / kWorkers;
    for (size_t k = 0; k < per; ++k) {
      std::vector<hub::PollEvent> b;
      for (size_t w = 0; w < kWorkers; ++w) {
        const size_t i = w * per + k;
        if (i >= kResults) continue;
        wfin::Test t;
        t.coverage = streams.coverage[w][k];
        scheduler::TaskFinishedMsg m;
        // Relies on `tasks[i]` being the i-th collected test, as the hand-out in `master` does
        // too.
        m.task_id = ts.tasks[i].subtasks[0].item.task_id;
        m.span = db::Span::create("test", test_id(i));
        m.span.result = static_cast<uint8_t>(pgraph::SpanResult::Ok);
        m.span.elapsed = 10'000'000;
        m.payload = encode_worker_finished(WorkerFinishedMsg(std::move(t)));
        b.push_back(st::worker_message(w, scheduler::w2s::TaskFinished{std::move(m)}));
      }
      batches.push_back(std::move(b));
    }
  }

  // A master whose workers are connected and hold their queues; the results are pushed.
  struct Master {
    // Owns the session. `hub` below only borrows the hub that was moved into it, and dangles once
    // this is reset.
    std::unique_ptr<MasterSession> m;
    st::ScriptedHub* hub = nullptr;
  };
  Master master() {
    // The hub and the scheduler share this clock.
    auto clock = std::make_shared<st::VirtualClock>();
    TestSchedulerArgs a;
    a.scheduler.parallel.node_count = 1;
    a.scheduler.parallel.workers_per_node = kWorkers;
    auto h = std::make_unique<st::ScriptedHub>(clock);
    // Taken before the move, because the benchmark still has to push events and ask whether the
    // hub is idle.
    st::ScriptedHub* hub = h.get();
    a.scheduler.hub = std::move(h);
    a.scheduler.db = st::offline_db();
    a.scheduler.clock = clock;
    a.scheduler.env.web_addr = "http://web.example/";
    auto cfg = std::make_shared<live::SessionConfig>();
    cfg->role = st::offline_db();
    a.config = cfg;
    a.project = env::ProjectConfig::create("");
    auto sel = std::make_unique<Selection>();
    std::vector<CollectedTest> collected;
    for (size_t i = 0; i < kResults; ++i) {
      const std::string id = test_id(i);
      // The file is the part of the id before `::`, such as `tests/test_mod_2.py`.
      TestDef* t = sel->reg.insert(TestDef::new_raw(id, sel->reg.intern(id.substr(0, id.find("::"))),
                                                    sel->reg.intern("tests"), sel->reg.intern(""), 10ms, {},
                                                    scheduler::QueueId::Regular, 0s));
      t->task_def.select.in_scope = true;
      t->task_def.select.selected = true;
      collected.push_back(CollectedTest{id, {}, scheduler::QueueId::Regular, {}, {}, {}, {}});
    }
    a.selection = std::move(sel);
    MasterParts parts;
    parts.test_scheduler = TestScheduler::create(std::move(a));
    auto proc = std::make_shared<BenchProcess>();
    parts.process = proc;
    parts.settings.offline = true;
    Master out{MasterSession::create(std::move(parts)), hub};
    TestScheduler& ts = out.m->test_scheduler();
    {
      // The process's session is held while the collected tests are handled, and released at the
      // end of the block, before polling starts.
      SessionGuard g(*proc);
      ts.handle_collected(collected, {}, proc->lang());
    }
    auto& s = *ts.scheduler;
    // Clears what the scheduler had staged, so that tasks reach workers only through the explicit
    // hand-out below, which matches the sender of each prepared result.
    s.staged = {};
    const size_t per = (kResults + kWorkers - 1) / kWorkers;
    std::vector<hub::PollEvent> hellos;
    for (size_t w = 0; w < kWorkers; ++w) {
      s.add_worker(w, scheduler::ClientType::Pytest);
      std::vector<scheduler::Task*> mine;
      // The upper bound is clamped for the last worker: 99,705 to 99,999 and not up to 100,095.
      for (size_t i = w * per; i < std::min(kResults, (w + 1) * per); ++i) mine.push_back(&ts.tasks[i]);
      s.add_worker_tasks(w, mine);
      hellos.push_back(st::worker_hello(w, st::process_uuid(w)));
    }
    hub->push(std::move(hellos));
    // Handles the hellos before a result is pushed, so the workers are known by the time their
    // results come.
    out.m->poll_events(true, false);
    for (size_t w = 0; w < kWorkers; ++w) s.handle_work_request(w, 0);
    s.reconcile_vassal(0);
    // Discards what setup sent, so the drain starts with an empty record.
    hub->sent.clear();
    // Built once, with the first master's task ids. Reusing the batches needs every later master
    // to give its tests the same ids.
    if (batches.empty()) make_batches(ts);
    // Passed without a move, because the same batches serve the next master.
    for (auto& b : batches) hub->push(b);
    return out;
  }

  Streams streams;
  std::vector<std::vector<hub::PollEvent>> batches;
};

Run& shared_run(size_t units) {
  // One run per unit count, kept for the whole process. The full master without units and the
  // scheduler alone thus read the very same messages.
  static std::map<size_t, std::unique_ptr<Run>> runs;
  auto& r = runs[units];
  if (!r) r = std::make_unique<Run>(units);
  return *r;
}

// Times `drain(master)` over fresh masters holding the run's results.
template <class Drain>
void time_results(benchmark::State& state, Run& run, Drain drain) {
  log::set_min_level(log::Level::Warning);
  size_t results = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Results can be delivered to a master only once, so each iteration builds a new one with the
    // clock stopped.
    auto m = run.master();
    state.ResumeTiming();
    while (!m.hub->idle()) drain(*m.m);
    state.PauseTiming();
    // A drain that dropped results would look fast, so unfinished tasks turn the measurement into
    // an error.
    if (!m.m->scheduler().all_finished()) state.SkipWithError("results were lost");
    results += kResults;
    // Tears the master down before the clock runs again.
    m.m.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(results));
}

void BM_Master_Results(benchmark::State& state) {
  time_results(state, shared_run(static_cast<size_t>(state.range(0))),
               [](MasterSession& m) { benchmark::DoNotOptimize(m.poll_events(true, false)); });
}

void BM_Master_SchedulerOnly(benchmark::State& state) {
  time_results(state, shared_run(0), [](MasterSession& m) {
    // A zero timeout polls without waiting. The events are thrown away, so the coverage they carry
    // is not merged.
    auto evs = m.scheduler().poll(0ns, nullptr);
    benchmark::DoNotOptimize(evs.data());
  });
}

// The same deltas merged by one syncer per worker, in the order the poll would give them.
void BM_Master_SyncDeltaOnly(benchmark::State& state) {
  log::set_min_level(log::Level::Warning);
  // The same streams as the 20-unit master case, but without hub events or task ids.
  Run& run = shared_run(kUnits);
  size_t results = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto lang = std::make_unique<BenchLang>();
    std::vector<std::unique_ptr<live::CoverageSyncer>> syncers;
    // Each worker's stream starts with its own baseline, so each needs a syncer of its own.
    for (size_t w = 0; w < kWorkers; ++w) syncers.push_back(live::CoverageSyncer::create("w", *lang));
    state.ResumeTiming();
    const size_t per = (kResults + kWorkers - 1) / kWorkers;
    // Workers vary fastest, which repeats the interleaving of the batches.
    for (size_t k = 0; k < per; ++k)
      for (size_t w = 0; w < kWorkers; ++w) {
        // Skips worker 255 once its 295 messages are used up.
        if (k >= run.streams.coverage[w].size()) continue;
        const auto msg = decode_msg<CoverageMsg>(run.streams.coverage[w][k]);
        // A first message is applied as graph, then delta. Anything else has to be a plain delta,
        // since `std::get` throws on another kind; with 20 units no empty message occurs.
        if (const auto* first = std::get_if<cov::BaselineAndDelta>(&msg)) {
          syncers[w]->sync_baseline(first->graph);
          syncers[w]->sync_delta_buf(first->delta);
        } else {
          syncers[w]->sync_delta_buf(std::get<cov::Delta>(msg).delta);
        }
        // Taken after each result and inside the timed part, so its cost belongs to the figure.
        benchmark::DoNotOptimize(syncers[w]->take_state_snapshot());
        ++results;
      }
    state.PauseTiming();
    // The syncers were created on `lang`, so they go before it.
    syncers.clear();
    lang.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(results));
}

BENCHMARK(BM_Master_Results)->Arg(0)->Arg(kUnits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Master_SchedulerOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Master_SyncDeltaOnly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn::run

BENCHMARK_MAIN();
