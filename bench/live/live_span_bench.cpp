// A live span (Session::start_span + finish_span) beside the tracer's bare start_span +
// finish of the same row, on one trace context whose sender writes into a database that
// keeps nothing: a span without coverage, a shared fixture span, and an anonymous span that
// records 20 code units (deduplicated into one graph span after the first run).
#include <benchmark/benchmark.h>

#include <memory>

#include "live/file_module.h"
#include "live/session.h"
#include "live/session_config.h"
#include "lpath/logical_root.h"
#include "run_context_model.h"
#include "tracer/tele_sender.h"
#include "tracer/trace_context.h"

namespace {

using namespace vorn;
using pgraph::CoverageMode;


// Everything the four benchmarks share, built once. The sender is declared first because the trace
// context holds its address, so by member order it would be destroyed last. The session and the
// model run context both refer to the one board, so the coverage lock taken in a benchmark is the
// lock of the session's own switchboard.
struct World {
  World() {
    sender.set_job_id(Uuid::new_v4());
    // The sender gets its job id and its database factory before its thread starts, so the thread
    // never runs with an unconfigured sender.
    sender.configure(tracer::TeleDbConfig{env::EnvType::Local, [] { return std::make_unique<tracer::NullTeleDb>(); }}, {});
    sender.start_thread("tele_sender");
    // Static, so the monitor is created once and stays alive after the constructor returns.
    static const auto monitor = infra::ResourceMonitor::create(std::chrono::seconds(60));
    trace = tracer::TraceContext::create(Uuid::new_v4(), "p1", monitor.snapshot(false), std::nullopt, &sender);

    arena = graph_serde::StableAlloc::create();
    // An empty list of import directories, allocated in the same arena that the session is given.
    graph_serde::StableVec<graph_serde::StableBox<pgraph::ImportDir>> dirs(*arena);
    session = live::Session::create(arena, live::SessionContext{"", {}, std::make_shared<live::SessionConfig>(),
                                                                false, false, &board},
                                    std::move(dirs));
    graph_serde::StableAlloc& a = *arena;
    pgraph::ModuleCore core = pgraph::ModuleCore::create(
        a, pgraph::ModuleInit::with_alloc({"m", session->root_env, 0}, a),
        {lpath::LogicalRootRegistry::init().intern(lpath::LogicalRoot::project_uri("host/bench/repo")), "m.py"},
        pgraph::ModuleHash{});
    std::string text;
    for (int i = 0; i < 21; ++i) text += "x = 1\n";
    // The core is moved into the module here; from this point it must be reached through
    // module->core, as the unit loop does.
    module = live::FileModule::create(*session, pgraph::SourceFile::from_text("m.py", text), std::move(core), nullptr);
    // The graph owns the boxed units and this vector only keeps their addresses. Units 0 to 19 are
    // the ones a benchmark records; unit 20 is kept apart as the initer unit.
    for (uint32_t i = 0; i < 21; ++i)
      units.push_back(
          &*module->core->units.push_box(pgraph::CodeUnit::create(a, module->core, pgraph::SourceOffset(6 * i), i + 1, i, 0)));
    rc = std::make_shared<live::testing::ModelRunContext>(board, trace, std::make_shared<live::testing::ModelTask>(0));
    rc->record_scopes = false;
    rc->initer_unit = units[20];  // receives the anonymous span as a called span
  }
  // Flushes before stopping the thread, so queued rows get up to ten seconds to leave while the
  // sender can still work.
  ~World() {
    sender.flush(std::chrono::seconds(10));
    sender.stop_thread();
  }

  // Builds the same kind of row for the bare and the live benchmarks, so that a difference in time
  // comes from the session and not from the input. Mode and fixture scope are packed into one flag
  // word.
  static db::Span row(const char* type, CoverageMode mode, uint8_t fixture_scope = 0) {
    db::Span s = db::Span::create(type, "tests/test_module.py::test_something");
    s.flags = pgraph::span_flag_word(fixture_scope, mode, false, false);
    return s;
  }

  tracer::TeleSender sender;
  tracer::TraceContextRef trace;
  live::testing::ModelSwitchboard board;
  graph_serde::StableAllocRef arena;
  std::unique_ptr<live::Session> session;
  std::unique_ptr<live::FileModule> module;
  std::vector<pgraph::CodeUnit*> units;
  std::shared_ptr<live::testing::ModelRunContext> rc;
};

// The first caller pays for the construction, but before its timing loop begins, so the setup is
// in no measured time.
World& world() {
  static World* w = new World();  // lives for the process: the sender thread outlives the runs
  return *w;
}

void BM_LiveSpan_TracerBare(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    tracer::SpanRef ref = tracer::start_span(w.trace, World::row("test.call", CoverageMode::Off));
    benchmark::DoNotOptimize(ref.finish(1));
  }
  // Runs after the loop, so draining the queue is not timed and the next benchmark does not start
  // with this one's backlog.
  w.sender.flush(std::nullopt);
}
BENCHMARK(BM_LiveSpan_TracerBare);

void BM_LiveSpan_Mode0(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    // Takes the same row and finish value as the bare benchmark; what it costs beyond that one is
    // the session's share.
    auto s = w.session->start_span(*w.rc, World::row("test.call", CoverageMode::Off), std::nullopt, std::nullopt, nullptr);
    benchmark::DoNotOptimize(w.session->finish_span(*w.rc, s.ref, 1, {}));
  }
  w.sender.flush(std::nullopt);
}
BENCHMARK(BM_LiveSpan_Mode0);

void BM_LiveSpan_Mode1Fixture(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto s = w.session->start_span(*w.rc, World::row("fixture", CoverageMode::Shared, 16), std::nullopt, std::nullopt,
                                   nullptr);
    benchmark::DoNotOptimize(w.session->finish_span(*w.rc, s.ref, 1, {}));
  }
  w.sender.flush(std::nullopt);
}
BENCHMARK(BM_LiveSpan_Mode1Fixture);

void BM_LiveSpan_Mode3Record20(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto s = w.session->start_span(*w.rc, World::row("remote", CoverageMode::Anonymous), std::nullopt, std::nullopt,
                                   nullptr);
    {
      // Held only for the inner block: the lock covers the collector updates and is released
      // before finish_span is called.
      auto lock = w.board.lock_coverage();
      // Stops at unit 19, so the initer unit that receives the span is not also among the callees
      // recorded in it.
      for (int i = 0; i < 20; ++i) s.coverage->collector.add_callee(w.units[i]);
    }
    benchmark::DoNotOptimize(w.session->finish_span(*w.rc, s.ref, 1, {}));
  }
  w.sender.flush(std::nullopt);
}
BENCHMARK(BM_LiveSpan_Mode3Record20);

}  // namespace
