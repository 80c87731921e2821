// An application's periodic flush: the work it does under the coverage lock (listing the
// changed spans again, then taking the delta) beside `take_delta` of the same delta alone,
// 100 changed spans on a graph of 1,000 modules. And a request's span (`start_request`)
// beside a bare telemetry span (`Span::create` + `start_span`) on the same trace context.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "graph_serde/core/session.h"
#include "live/session_config.h"
#include "lpath/logical_root.h"
#include "merge_fixture.h"
#include "run/app_session.h"
#include "run/coverage_msg.h"
#include "run/global_coverage.h"
#include "run/run_context.h"
#include "tracer/tele_db.h"
#include "tracer/tracer.h"

namespace {

using namespace vorn;
using namespace vorn::pgraph::merge_testing;

// Two pairs of benchmarks, each pair sharing a world that is built on first use. The flush pair
// records the same coverage again with the clock stopped, then takes a delta; graph and serialize
// session carry over between iterations and between the two benchmarks, so the baseline is taken
// once, in the constructor. The request pair opens a batch of spans on the clock, then finishes
// and drops them off it. In both pairs the second benchmark does the smaller job that the first is
// measured against.
constexpr int kModules = 1000;
constexpr int kChanged = 100;

// `modules` and `spans` hold raw pointers into `g`, so they are valid only as long as the graph
// is.
struct FlushWorld {
  FlushWorld() {
    // Comes first because the module loop below dereferences `g.delta`.
    g.enable_delta();
    pgraph::ModuleEnv* env = add_env(g);
    for (int i = 0; i < kModules; ++i) {
      // Units 1 and 2 are the functions, and `record` picks only those two.
      ModuleSpec spec{fmt::format("pkg.m{}", i), fmt::format("pkg/m{}.py", i),
                      {0, pgraph::kUnitFunction, pgraph::kUnitFunction}, {"f"}, 4};
      modules.push_back(add_source_module(g, env, spec));
      g.delta->modules.push_back(modules.back());
    }
    for (int i = 0; i < kChanged; ++i) {
      const std::string key = fmt::format("test:t{}", i);
      // `key` dies at the end of each pass, so the span is given strings interned through the
      // graph's allocator.
      pgraph::CoverageSpan* s = g.get_span("server", g.alloc().intern_str(key), 32);
      s->coverage_scope = g.alloc().intern_str(key);
      spans.push_back(s);
    }
    record();
    (void)run::take_delta(g, ss, true);  // the baseline went out before
  }
  // Each request's test reached a few units of its own and a shared one.
  void record() {
    for (int i = 0; i < kChanged; ++i) {
      pgraph::DepsCollector& c = spans[i]->collector;
      for (int k = 0; k < 5; ++k) {
        // The five modules of a span are distinct, since the offsets 0 to 524 stay below 1,000.
        // Span 99 starts at 693 and its last one wraps: 693 + 524 = 1217, so module 217. Nothing
        // here is random, so each call records the same entries.
        pgraph::SourceModuleCore* m = modules[(i * 7 + k * 131) % kModules];
        c.add_callee(unit(m, 1 + k % 2));
        c.add_probe_hit(m, static_cast<uint32_t>(k % 4));
      }
      // For spans 0 and 68 the loop has already added this unit (68 * 7 + 4 * 131 = 1000, which
      // wraps to module 0), so they add it twice.
      c.add_callee(unit(modules[0], 1));
    }
  }

  pgraph::PGraph g{graph_serde::StableAlloc::create(), test_job()};
  graph_serde::SerializeSession ss;
  std::vector<pgraph::SourceModuleCore*> modules;
  std::vector<pgraph::CoverageSpan*> spans;
  std::mutex coverage_lock;
};

FlushWorld& flush_world() {
  // Never deleted, so no destructor runs at process exit.
  static FlushWorld* w = new FlushWorld();
  return *w;
}

void BM_AppFlush_LockHold(benchmark::State& state) {
  FlushWorld& w = flush_world();
  for (auto _ : state) {
    state.PauseTiming();
    w.record();
    state.ResumeTiming();
    // The guard is declared before `taken`, so the delta is destroyed first and its release falls
    // under the lock and on the clock. No other thread competes for the lock here.
    std::lock_guard lock(w.coverage_lock);
    auto taken = run::take_flush_delta(w.g, w.ss, w.spans, true);
    benchmark::DoNotOptimize(taken);
  }
}
BENCHMARK(BM_AppFlush_LockHold)->Unit(benchmark::kMicrosecond);

void BM_AppFlush_TakeDeltaAlone(benchmark::State& state) {
  FlushWorld& w = flush_world();
  for (auto _ : state) {
    state.PauseTiming();
    w.record();
    // What the other benchmark leaves to the timed call is done by hand with the clock stopped:
    // each span is forgotten by the serialize session and listed in the delta again.
    for (pgraph::CoverageSpan* s : w.spans) {
      w.ss.forget(graph_serde::type_key<pgraph::CoverageSpan>(), s);
      w.g.delta->spans.push_back(s);
    }
    state.ResumeTiming();
    // Passes false because the constructor has already taken the baseline with this session.
    auto msg = run::take_delta(w.g, w.ss, false);
    benchmark::DoNotOptimize(msg);
  }
}
BENCHMARK(BM_AppFlush_TakeDeltaAlone)->Unit(benchmark::kMicrosecond);

// ---- request spans ----

constexpr int kBatch = 100;

// Sets up process-wide state in order: logical roots, tracer, app session, coverage, and last the
// run context. `app` doesn't own its session, while `rc` keeps the context alive for both request
// benchmarks.
struct RequestWorld {
  RequestWorld() {
    lpath::LogicalRootRegistry::init();
    tracer::Tracer& t = tracer::Tracer::instance();
    t.configure(tracer::TracerConfig::create(), tracer::TeleDbConfig{env::EnvType::Local, [] {
                  return std::make_unique<tracer::NullTeleDb>();
                }},
                "bench", std::nullopt, "server", Uuid::new_v4(), false, std::nullopt);
    run::AppSessionSettings s;
    // Each call builds a session on an arena of its own, with an empty list of import directories.
    s.make_lang = [](live::SessionContext ctx) -> std::unique_ptr<run::AppLangSession> {
      graph_serde::StableAllocRef arena = graph_serde::StableAlloc::create();
      graph_serde::StableVec<graph_serde::StableBox<pgraph::ImportDir>> dirs(*arena);
      return std::make_unique<run::LiveAppLang>(live::Session::create(arena, std::move(ctx), std::move(dirs)), "",
                                                nullptr);
    };
    live::SessionContext ctx{"", {}, std::make_shared<live::SessionConfig>(), false, true,
                             &run::GlobalCoverage::instance()};
    app = &run::AppSession::create(std::move(ctx), "app", "bench", "server", std::move(s)).session;
    run::GlobalCoverage::instance().install_process_coverage(nullptr, true, false, [](run::Probe, bool) {});
    rc = run::RunContext::current_owned();
  }
  run::AppSession* app;
  std::shared_ptr<run::RunContext> rc;
};

RequestWorld& request_world() {
  static RequestWorld* w = new RequestWorld();
  return *w;
}

void BM_AppRequest_StartRequest(benchmark::State& state) {
  RequestWorld& w = request_world();
  std::vector<tracer::SpanRef> refs;
  // Room for a whole batch, and `clear` keeps the capacity, so no reallocation falls into the
  // timed part.
  refs.reserve(kBatch);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i)
      refs.push_back(w.app->start_request("server", "flask", std::nullopt, "12345:test:tests/test_api.py::test_get"));
    state.PauseTiming();
    {
      // The language session is locked while its live part finishes the spans, and released before
      // the references are dropped. Going backwards closes the newest span first, as nested spans
      // would.
      std::unique_lock l(w.app->lang());
      for (auto it = refs.rbegin(); it != refs.rend(); ++it) w.app->lang().live().finish_span(*w.rc, *it, 1, {});
    }
    refs.clear();
    state.ResumeTiming();
  }
  // Counts single requests, so the rate is per span and not per batch of 100.
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_AppRequest_StartRequest);

void BM_AppRequest_SpanNewStartSpan(benchmark::State& state) {
  RequestWorld& w = request_world();
  std::vector<tracer::SpanRef> refs;
  refs.reserve(kBatch);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      db::Span row = db::Span::create("server", "flask");
      // The same number that begins the string passed to `start_request`.
      row.parent_id = 12345;
      refs.push_back(tracer::start_span(w.rc->trace(), std::move(row)));
    }
    state.PauseTiming();
    // Same order as in the other benchmark, but through the span itself, with no language session
    // or lock.
    for (auto it = refs.rbegin(); it != refs.rend(); ++it) it->finish(1);
    refs.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_AppRequest_SpanNewStartSpan);

}  // namespace
