// The live session's span cases on the real run contexts, scopes and switchboard.
#include <gtest/gtest.h>

#include "live/file_module.h"
#include "live/session_config.h"
#include "lpath/logical_root.h"
#include "run/global_coverage.h"
#include "run/run_context.h"
#include "span_cases.h"
#include "tracer/tele_sender.h"

namespace vorn::run {
namespace {

void no_switch(Probe, bool) {}

// The monitor is a function-local static, created on the first call and shared by every world
// after it, so only the snapshot is taken anew for each trace.
infra::ResourceSnapshot base_snapshot() {
  static const auto monitor = infra::ResourceMonitor::create(std::chrono::seconds(60));
  return monitor.snapshot(false);
}

// Backs the shared span cases with real objects: one board, one session and one module of three
// units. The static_casts below rely on every context passed back in having come from
// run_context().
class RealWorld : public live::testing::SpanWorld {
 public:
  RealWorld() {
    // The board is set up before the session is created, because the session context keeps a
    // pointer to it.
    board.install_process_coverage(nullptr, false, true, no_switch);
    auto config = std::make_shared<live::SessionConfig>();
    config->run.incremental_line_coverage = true;
    graph_serde::StableAllocRef arena = graph_serde::StableAlloc::create();
    graph_serde::StableVec<graph_serde::StableBox<pgraph::ImportDir>> dirs(*arena);
    session_ = live::Session::create(arena, live::SessionContext{"base", {}, config, false, false, &board},
                                     std::move(dirs));
    graph_serde::StableAlloc& a = session_->arena();
    pgraph::ModuleCore core = pgraph::ModuleCore::create(
        a, pgraph::ModuleInit::with_alloc({"m", session_->root_env, 0}, a),
        {lpath::LogicalRootRegistry::init().intern(lpath::LogicalRoot::project_uri("host/live/repo")), "m.py"},
        pgraph::ModuleHash{});
    module_ = live::FileModule::create(*session_, pgraph::SourceFile::from_text("m.py", "a = 1\nb = 2\nc = 3\n"),
                                       std::move(core), nullptr);
    for (uint32_t i = 0; i < 3; ++i) {
      units_[i] = &*module_->core->units.push_box(
          pgraph::CodeUnit::create(a, module_->core, pgraph::SourceOffset(6 * i), i + 1, i, 0));
    }
  }
  // The body runs before the members are destroyed, so the thread's slots are cleared while the
  // board, session and units still exist.
  ~RealWorld() override { RunContext::clear_thread_slots(); }

  live::Session& session() override { return *session_; }
  std::shared_ptr<live::RunContext> run_context(std::optional<uint8_t> task_flags) override {
    auto trace = tracer::TraceContext::create(Uuid::new_v4(), "p1", base_snapshot(), std::nullopt, &sender_);
    // The test is for presence, not value: flags of 0 still create a task, and only nullopt gives
    // a context without one.
    auto task = task_flags ? TaskContext::create(0, true, std::nullopt, {}, *task_flags) : nullptr;
    return std::make_shared<RunContext>(board, std::move(trace), std::move(task));
  }
  void set_initer_unit(live::RunContext& rc, pgraph::CodeUnit* unit) override {
    static_cast<RunContext&>(rc).set_curr_initer_unit(unit);
  }
  void set_current_collector(live::RunContext& rc, pgraph::CodeUnit* unit) override {
    // The collector is created first, since the context finds its current collector through the
    // initer unit; set_initer_unit leaves that step out, so a unit may be set there without one.
    unit->ensure_collector(session_->arena());
    static_cast<RunContext&>(rc).set_curr_initer_unit(unit);
  }
  void set_reports_missing(live::RunContext&, bool) override {}
  bool is_active(const pgraph::DepsCollector& c) override { return board.is_active(c); }
  pgraph::CodeUnit* unit(int i) override { return units_[i]; }

  // Declared first and so destroyed last: the session holds its address.
  GlobalCoverage board;

 private:
  tracer::TeleSender sender_;
  std::unique_ptr<live::Session> session_;
  std::unique_ptr<live::FileModule> module_;
  // Borrowed from the module core's list of boxes, which owns the units.
  pgraph::CodeUnit* units_[3] = {};
};

TEST(LiveSpanOnRunContexts, Cases) {
  for (const live::testing::SpanCase& c : live::testing::span_cases()) {
    const std::string label = c.label;
    // A real run context's own collector is its initer unit's, and only the main root of an
    // application process declines to report a missing collector: these two cases set up
    // states the model allows and the real context does not.
    if (label.starts_with("a missing collector is reported") || label.starts_with("called spans go to")) continue;
    SCOPED_TRACE(label);
    // A new world for each case keeps collectors and active state from carrying over to the next.
    RealWorld w;
    c.run(w);
  }
}

}  // namespace
}  // namespace vorn::run
