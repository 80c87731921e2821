/*
 * Runs the shared span cases against a session built on model parts, then tests details of the
 * live session itself. `ModelWorld` owns the switchboard, telemetry sender, session and module,
 * and hands out run contexts that point into them, so it must outlive each context it makes. The
 * other tests look at the text a scope is started with, the abort on bad fixture flags, the end of
 * tracing on close, the statistics switch and the context passed to children. The tests that abort
 * or close a session do so in a child process.
 */
#include <gtest/gtest.h>

#include "live/session_config.h"
#include "live/file_module.h"
#include "lpath/logical_root.h"
#include "run_context_model.h"
#include "span_cases.h"
#include "tracer/tele_sender.h"

namespace vorn::live {
namespace {

using pgraph::CoverageMode;
using testing::ModelRunContext;
using testing::ModelTask;

infra::ResourceSnapshot base_snapshot() {
  // The monitor is static, so it is created once and later calls only take another snapshot from
  // it.
  static const auto monitor = infra::ResourceMonitor::create(std::chrono::seconds(60));
  return monitor.snapshot(false);
}

// The live tests' world: a session over the model switchboard, run contexts of the model on
// local trace contexts (their rows stay in an unconfigured sender), a module with three units.
class ModelWorld : public testing::SpanWorld {
 public:
  ModelWorld() {
    auto config = std::make_shared<SessionConfig>();
    // Turns on line deduplication, so the shared case that hits one line twice expects a single
    // hit here.
    config->run.incremental_line_coverage = true;
    graph_serde::StableAllocRef arena = graph_serde::StableAlloc::create();
    graph_serde::StableVec<graph_serde::StableBox<pgraph::ImportDir>> dirs(*arena);
    session_ = Session::create(arena, SessionContext{"base", {}, config, false, false, &board}, std::move(dirs));
    // The session must exist by now: `core()` allocates from its arena and uses its root
    // environment.
    module_ = FileModule::create(*session_, pgraph::SourceFile::from_text("m.py", "a = 1\nb = 2\nc = 3\n"),
                                 core("m", "m.py"), nullptr);
    for (uint32_t i = 0; i < 3; ++i) {
      units_[i] = &*module_->core->units.push_box(
          pgraph::CodeUnit::create(*arena, module_->core, pgraph::SourceOffset(6 * i), i + 1, i, 0));
    }
  }

  Session& session() override { return *session_; }
  std::shared_ptr<RunContext> run_context(std::optional<uint8_t> task_flags) override {
    auto trace = tracer::TraceContext::create(Uuid::new_v4(), "p1", base_snapshot(), std::nullopt, &sender_);
    // Tests whether flags were given, not their value: 0 makes a task whose flag byte is 0, while
    // nullopt makes a context without a task.
    return model(trace, task_flags ? std::make_shared<ModelTask>(*task_flags) : nullptr);
  }
  std::shared_ptr<ModelRunContext> model(tracer::TraceContextRef trace, std::shared_ptr<ModelTask> task) {
    return std::make_shared<ModelRunContext>(board, std::move(trace), std::move(task));
  }
  void set_initer_unit(RunContext& rc, pgraph::CodeUnit* unit) override {
    // The downcast is valid because the cases pass in only contexts that came from this world's
    // `run_context`.
    static_cast<ModelRunContext&>(rc).initer_unit = unit;
  }
  void set_current_collector(RunContext& rc, pgraph::CodeUnit* unit) override {
    // Creates the unit's collector if it has none, so afterwards the unit always has one.
    static_cast<ModelRunContext&>(rc).own_collector = &unit->ensure_collector(session_->arena());
  }
  void set_reports_missing(RunContext& rc, bool reports) override {
    static_cast<ModelRunContext&>(rc).reports_missing = reports;
  }
  bool is_active(const pgraph::DepsCollector& c) override {
    return board.is_active(c);
  }
  pgraph::CodeUnit* unit(int i) override { return units_[i]; }

  // The session keeps a pointer to this switchboard. Being declared before `session_`, it is
  // destroyed after it.
  testing::ModelSwitchboard board;

 private:
  pgraph::ModuleCore core(std::string_view name, std::string_view rel) {
    StableAlloc& a = session_->arena();
    return pgraph::ModuleCore::create(
        a, pgraph::ModuleInit::with_alloc({name, session_->root_env, 0}, a),
        {lpath::LogicalRootRegistry::init().intern(lpath::LogicalRoot::project_uri("host/live/repo")), std::string(rel)},
        pgraph::ModuleHash{});
  }

  tracer::TeleSender sender_;
  // Declared before `module_`, which is built on the session, so the module is destroyed first.
  std::unique_ptr<Session> session_;
  std::unique_ptr<FileModule> module_;
  pgraph::CodeUnit* units_[3] = {};
};

TEST(LiveSpan, Cases) {
  for (const testing::SpanCase& c : testing::span_cases()) {
    SCOPED_TRACE(c.label);
    // A new world for each case, so that graph spans, unit collectors and session settings do not
    // carry over.
    ModelWorld w;
    c.run(w);
  }
}

TEST(LiveSpan, ScopeTextNamesTheSpanAndAGivenTextWins) {
  ModelWorld w;
  Session& s = w.session();
  auto rc = std::static_pointer_cast<ModelRunContext>(w.run_context(std::nullopt));
  db::Span r1 = testing::span_row("test", "n", CoverageMode::Provisional);
  db::Span r2 = testing::span_row("remote", "q", CoverageMode::Anonymous);
  // The ids are read before the rows are moved away, as the expected texts contain them.
  const uint64_t id1 = r1.id, id2 = r2.id;
  auto a = s.start_span(*rc, std::move(r1), std::nullopt, std::nullopt, nullptr);
  auto b = s.start_span(*rc, std::move(r2), std::nullopt, std::nullopt, nullptr);
  auto c = s.start_span(*rc, testing::span_row("fixture", "f", CoverageMode::Shared, 16), std::nullopt,
                        std::string("given"), nullptr);
  auto d = s.start_span(*rc, testing::span_row("main", "m", CoverageMode::Off), std::nullopt, std::nullopt, nullptr);
  // The text is id, type and name, and an anonymous name also carries the id: a remote row with id
  // 9 gives "9:remote:q#9". The fixture shows the given text unchanged, and the main span is
  // started without one.
  EXPECT_EQ(rc->started, (std::vector<std::optional<std::string>>{
                             fmt::format("{}:test:n", id1), fmt::format("{}:remote:q#{}", id2, id2), "given",
                             std::nullopt}));
  // Finished in reverse order, innermost first.
  for (auto* r : {&d, &c, &b, &a}) EXPECT_TRUE(s.finish_span(*rc, r->ref, 1, {}).has_value());
}

TEST(LiveSpanDeathTest, FixtureSpanWithoutAScopeCodeAborts) {
  ModelWorld w;
  auto rc = w.run_context(0);
  EXPECT_DEATH(w.session().start_span(*rc, testing::span_row("fixture", "f", CoverageMode::Shared, 0), std::nullopt,
                                      std::nullopt, nullptr),
               "Invalid flags for fixture span");
}

// In a child process of its own: closing ends the process's tracing.
TEST(LiveSessionDeathTest, CloseEndsTheCallingThreadsTracing) {
  EXPECT_EXIT(
      {
        ModelWorld w;
        tracer::SpanRef open = tracer::enter_span(db::Span::create("main", "m"));
        w.session().close(2);
        tracer::TraceContextRef ctx = tracer::current_trace_context();
        auto lock = ctx->lock();
        std::_Exit(ctx->inactive && ctx->stack.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LiveSession, CoverageStatisticsInstalledWhenAsked) {
  for (bool stats : {false, true}) {
    testing::ModelSwitchboard board;
    auto config = std::make_shared<SessionConfig>();
    config->run.coverage_stats = stats;
    graph_serde::StableAllocRef arena = graph_serde::StableAlloc::create();
    graph_serde::StableVec<graph_serde::StableBox<pgraph::ImportDir>> dirs(*arena);
    auto s = Session::create(arena, SessionContext{"", {}, config, false, false, &board}, std::move(dirs));
    EXPECT_EQ(board.stats, stats);
  }
}

// Children get the session part only; an empty base gives nothing to propagate.
TEST(LiveSession, PropagateContextCarriesTheBaseOnly) {
  for (const std::string base : {"", "job-7.master"}) {
    testing::ModelSwitchboard board;
    graph_serde::StableAllocRef arena = graph_serde::StableAlloc::create();
    graph_serde::StableVec<graph_serde::StableBox<pgraph::ImportDir>> dirs(*arena);
    auto s = Session::create(arena, SessionContext{base, {}, std::make_shared<SessionConfig>(), false, false, &board},
                             std::move(dirs));
    const tracer::PropagateContext p = s->get_propagate_context();
    // An empty base becomes an absent session, not an empty string.
    EXPECT_EQ(p.session, base.empty() ? std::nullopt : std::optional(base));
    EXPECT_FALSE(p.task_context.has_value());
    EXPECT_FALSE(p.coverage_scope.has_value());
    // With the task and coverage parts absent, the text is the base and two separators:
    // "job-7.master" gives "job-7.master;;".
    EXPECT_EQ(p.format_run_context(), base.empty() ? std::nullopt : std::optional(base + ";;"));
  }
}

}  // namespace
}  // namespace vorn::live
