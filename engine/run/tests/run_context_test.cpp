// Run contexts and coverage scopes: thread slots and roots, children for asyncio tasks,
// writer accounting through enters, leaves and moves, releases off the interpreter lock, and
// a stress run of all of them on eight threads.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "graph_serde/mem/stable_alloc.h"
#include "pgraph/coverage_span.h"
#include "infra/resource_monitor.h"
#include "live/session.h"
#include "live/session_config.h"
#include "pgraph/span_flags.h"
#include "run/global_coverage.h"
#include "run/run_context.h"
#include "self_child.h"
#include "tracer/otel.h"
#include "tracer/tele_db.h"
#include "tracer/trace_context.h"
#include "tracer/tracer.h"
#include "tracer/watchdog.h"

namespace vorn::run {
namespace {
// Its own namespace: the test programs are also built as unity batches.
namespace run_context_test {

using pgraph::CoverageMode;
using pgraph::CoverageSpan;

void no_switch(Probe, bool) {}

struct World {
  graph_serde::StableAllocRef arena = graph_serde::StableAlloc::create();
  GlobalCoverage board;
  explicit World(std::shared_ptr<TaskContext> task = nullptr) {
    board.install_process_coverage(std::move(task), false, true, no_switch);
  }
  ~World() { RunContext::clear_thread_slots(); }

  CoverageSpan* span(const char* name, CoverageMode mode) {
    return &arena->alloc(CoverageSpan::create(*arena, "test", name, pgraph::span_flag_word(0, mode, false, false), name));
  }
  std::shared_ptr<RunContext> context(std::shared_ptr<TaskContext> task = nullptr) {
    return std::make_shared<RunContext>(board, nullptr, std::move(task));
  }
  // A live session whose propagated part A is `master`.
  auto session(std::string master) {
    graph_serde::StableAllocRef session_arena = graph_serde::StableAlloc::create();
    graph_serde::StableVec<graph_serde::StableBox<pgraph::ImportDir>> dirs(*session_arena);
    return live::Session::create(
        session_arena,
        live::SessionContext{std::move(master), {}, std::make_shared<live::SessionConfig>(), false, false, &board},
        std::move(dirs));
  }
};

uint32_t count(const std::shared_ptr<live::CoverageContext>& c) { return c->state() & kCoverageCountMask; }

TEST(CoverageScope, MovesTable) {
  struct Case {
    const char* label;
    CoverageMode outer_mode;
    bool caller;
    bool forwarded;
  };
  const Case cases[] = {
      {"provisional outer span takes the writers", CoverageMode::Provisional, false, true},
      {"anonymous outer span takes the writers", CoverageMode::Anonymous, false, true},
      {"shared outer span, own task: writers dropped", CoverageMode::Shared, false, false},
      {"shared outer span, a caller's task: writers forwarded", CoverageMode::Shared, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    World w;
    CoverageSpan* outer = w.span("outer", c.outer_mode);
    CoverageSpan* inner = w.span("inner", CoverageMode::Provisional);
    auto task = c.caller ? TaskContext::create(1, false, std::nullopt, {}, 0) : nullptr;
    auto rc = w.context(task);
    const live::CoverageFrame f0 = rc->start_coverage(outer, false, "1:test:outer");
    const live::CoverageFrame f1 = rc->start_coverage(inner, false, "2:test:inner");
    auto t = w.context(task);  // a task created under the inner span
    t->share_coverage(*rc);
    EXPECT_EQ(count(f1.context), 2u);
    EXPECT_EQ(inner->collector.writer_refs.load(), 1u);
    EXPECT_EQ(t->read_coverage_scope(), "2:test:inner");

    rc->restore_coverage(f1);
    f1.context->move_writer_refs();
    EXPECT_FALSE(w.board.is_active(inner->collector));
    EXPECT_EQ(inner->collector.writer_refs.load(), 0u);
    EXPECT_EQ(count(f0.context), c.forwarded ? 2u : 1u);
    EXPECT_EQ(t->read_current_collector(), c.forwarded ? &outer->collector : nullptr);
    EXPECT_EQ(t->read_coverage_scope(), c.forwarded ? std::optional<std::string>("1:test:outer") : std::nullopt);
    t.reset();  // its leave goes to the outer scope, or nowhere
    EXPECT_EQ(count(f0.context), 1u);
    EXPECT_TRUE(w.board.is_active(outer->collector));
    rc->restore_coverage(f0);
    f0.context->move_writer_refs();
    EXPECT_EQ(outer->collector.writer_refs.load(), 0u);
  }
}

TEST(CoverageScope, AsyncioTasksShareTheScopeOfAProvisionalSpan) {
  World w;
  CoverageSpan* test = w.span("t", CoverageMode::Provisional);
  auto rc = RunContext::create_root(w.board);
  RunContext::install_root(rc);
  const live::CoverageFrame f = rc->start_coverage(test, false, "3:test:t");
  auto a = RunContext::create_from_current();
  auto b = RunContext::create_from_current();
  // Contexts that `run` interleaves on one thread.
  RunContext::run(a, [&] { EXPECT_EQ(RunContext::current(), a); });
  RunContext::run(b, [&] {
    EXPECT_EQ(RunContext::current(), b);
    RunContext::run(a, [&] { EXPECT_EQ(RunContext::current(), a); });
    EXPECT_EQ(RunContext::current(), b);
  });
  EXPECT_EQ(RunContext::current(), rc);
  EXPECT_EQ(count(f.context), 3u);
  EXPECT_EQ(test->collector.writer_refs.load(), 1u);
  rc->leave_coverage();
  a.reset();
  EXPECT_EQ(test->collector.writer_refs.load(), 1u);
  b.reset();  // the last one: released off the interpreter lock, swept at the next activation
  EXPECT_EQ(test->collector.writer_refs.load(), 0u);
  EXPECT_TRUE(w.board.is_active(test->collector));
  CoverageSpan* next = w.span("n", CoverageMode::Provisional);
  w.board.add_writer_ref(next->collector);
  EXPECT_FALSE(w.board.is_active(test->collector));
  EXPECT_FALSE(w.board.is_concurrent());
}

TEST(CoverageScope, ChildOfASharedSpanWithTheProcessTaskGetsNoScope) {
  World w;
  CoverageSpan* fixture = w.span("f", CoverageMode::Shared);
  auto rc = RunContext::create_root(w.board);
  RunContext::install_root(rc);
  rc->start_coverage(fixture, false, std::nullopt);
  auto child = RunContext::create_from_current();
  EXPECT_EQ(child->coverage(), nullptr);
  EXPECT_EQ(child->read_current_collector(), nullptr);  // the main root has none either
}

TEST(CoverageScope, IniterUnitGivesWayToALiveSpan) {
  World w;
  CoverageSpan* test = w.span("t", CoverageMode::Provisional);
  auto rc = w.context();
  std::recursive_mutex session_lock;
  // Without scope, unit or main-root fallback there is nothing to record into.
  RunContext::install_root(rc);
  EXPECT_EQ(RunContext::ensure_current_collector(session_lock, *w.arena), nullptr);
  const live::CoverageFrame f = rc->start_coverage(test, true, std::nullopt);
  EXPECT_EQ(RunContext::ensure_current_collector(session_lock, *w.arena), &test->collector);
  EXPECT_EQ(rc->own_collector(), nullptr);
  rc->restore_coverage(f);
  f.context->move_writer_refs();
  EXPECT_EQ(rc->read_current_collector(), nullptr);
}

TEST(RunContextSlots, CurrentAndOwned) {
  // The slots fall back to the process's one switchboard.
  GlobalCoverage& board = GlobalCoverage::instance();
  // No switch function: the process's board keeps the first one it is given, and other tests
  // in this process switch probes through theirs.
  board.install_process_coverage(nullptr, false, true, nullptr);
  auto main = board.main_root();
  ASSERT_NE(main, nullptr);
  // The installing thread owns the main root.
  EXPECT_EQ(RunContext::current(), main);
  EXPECT_EQ(RunContext::current_owned(), main);
  EXPECT_TRUE(main->reports_missing_collector());
  std::thread([&] {
    // A thread that never made a root borrows the main root until it starts a span.
    EXPECT_EQ(RunContext::current(), main);
    auto own = RunContext::current_owned();
    EXPECT_NE(own, main);
    EXPECT_EQ(RunContext::current(), own);
    EXPECT_NE(own->trace(), main->trace());
  }).join();
  RunContext::clear_thread_slots();
  board.clear_main_root();  // the process's board outlives this test
}

// The back-link to a context's Python object, as the extension module keeps it: the object
// owns the context and sets the link when made, clears it before it lets go. The stand-in
// object here is a plain struct in place of the extension's.
struct PyWrapper {
  std::shared_ptr<RunContext> ctx;
  explicit PyWrapper(std::shared_ptr<RunContext> c) : ctx(std::move(c)) {
    ctx->set_py_object(reinterpret_cast<::_object*>(this));
  }
  ~PyWrapper() { ctx->set_py_object(nullptr); }
  static PyWrapper* of(const RunContext& c) { return reinterpret_cast<PyWrapper*>(c.py_object()); }
};

TEST(RunContextSlots, PythonObjectBackLink) {
  World w;
  auto rc = RunContext::create_root(w.board);
  RunContext::install_root(rc);
  EXPECT_EQ(rc->py_object(), nullptr);
  std::optional<PyWrapper> obj(std::in_place, RunContext::current());
  // Asked again, the current context names the same object; a child has none of its own.
  EXPECT_EQ(PyWrapper::of(*RunContext::current()), &*obj);
  EXPECT_EQ(RunContext::create_from_current()->py_object(), nullptr);
  // Another thread running the context sees the same object.
  std::thread([&] { RunContext::run(rc, [&] { EXPECT_EQ(PyWrapper::of(*RunContext::current()), &*obj); }); }).join();
  // The object goes, the context stays in the slot without a link.
  obj.reset();
  EXPECT_EQ(rc.use_count(), 3);  // ours and the two slots
  EXPECT_EQ(RunContext::current()->py_object(), nullptr);
}

// What the file hooks ask on any thread: nothing until the process switchboard has coverage,
// then the current context's task, else the main root's.
TEST(RunContextSlots, ReadCurrentTask) {
  GlobalCoverage& board = GlobalCoverage::instance();
  GlobalCoverage other;
  other.install_process_coverage(nullptr, false, true, no_switch);
  auto with_task = std::make_shared<RunContext>(other, nullptr, TaskContext::create(4, false, std::nullopt, {}, 0));
  if (!GlobalCoverage::process_installed()) {
    RunContext::run(with_task, [] { EXPECT_EQ(RunContext::read_current_task(), nullptr); });
  }
  RunContext::clear_thread_slots();
  auto process_task = TaskContext::create(2, false, std::nullopt, {}, 0);
  board.install_process_coverage(process_task, false, true, nullptr);  // as above
  EXPECT_TRUE(GlobalCoverage::process_installed());
  std::thread([&] {
    EXPECT_EQ(RunContext::read_current_task(), process_task);  // a thread that has no slots yet
    RunContext::run(with_task, [&] { EXPECT_EQ(RunContext::read_current_task(), with_task->task_ctx()); });
  }).join();
  board.set_process_task_ctx(nullptr);
  RunContext::clear_thread_slots();
}

TEST(RunContextSlots, MainRootReportsMissingCollectorOnlyForCallers) {
  GlobalCoverage board;
  board.install_process_coverage(TaskContext::create(0, true, std::nullopt, {}, 0), true, false, no_switch);
  auto main = board.main_root();
  EXPECT_FALSE(main->reports_missing_collector());
  main->set_task(TaskContext::create(2, false, std::nullopt, {}, 0));
  EXPECT_TRUE(main->is_caller());
  EXPECT_TRUE(main->reports_missing_collector());
  RunContext::clear_thread_slots();
}

// A child gets the session's part; with the run context also the scope and the task, and an
// anonymous span it runs under is marked as making remote calls.
TEST(RunContextPropagate, PartsAndRemoteCallsMark) {
  World w;
  std::recursive_mutex session_lock;
  auto session = w.session("job.base");

  auto bare = w.context();
  tracer::PropagateContext p = bare->create_propagate_context(session_lock, *session, true);
  EXPECT_EQ(p.session, "job.base");
  EXPECT_FALSE(p.task_context.has_value()) << "no task, no part B";

  auto rc = w.context(TaskContext::create(3, true, 17, {"m"}, 0));
  CoverageSpan* anon = w.span("anon", CoverageMode::Anonymous);
  const live::CoverageFrame f = rc->start_coverage(anon, false, "9:test:anon");
  p = rc->create_propagate_context(session_lock, *session, false);
  EXPECT_EQ(p.format_run_context(), "job.base;;");
  EXPECT_EQ(anon->flags & pgraph::kSpanRemoteCalls, 0u) << "only a propagated run context marks the span";
  p = rc->create_propagate_context(session_lock, *session, true);
  EXPECT_EQ(p.format_run_context(), "job.base;3.1.0.17.m;9:test:anon");
  EXPECT_NE(anon->flags & pgraph::kSpanRemoteCalls, 0u);
  rc->restore_coverage(f);
}

// A child process started with the propagated run context reads it back: its task (the
// worker, the test's span and markers, "+" and "%" surviving the percent rule), the coverage
// scope and the master address; installed, the task is the child's process task.
TEST(RunContextPropagateChild, ReadsItsRunContext) {
  if (!testing::in_child_case()) GTEST_SKIP() << "run by RunContextPropagate.ChildReadsItsRunContext";
  std::shared_ptr<TaskContext> task = TaskContext::from_process_env();
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->format_baggage_value(), ::getenv("EXPECT_TASK"));
  EXPECT_EQ(task->worker_num(), 3);
  EXPECT_TRUE(task->has_mark("x+y"));
  EXPECT_EQ(tracer::read_env_coverage_scope(), "9:test:t");
  EXPECT_EQ(tracer::read_env_run_context(), ::getenv("EXPECT_MEMBER"));
  GlobalCoverage& board = GlobalCoverage::instance();
  board.install_process_coverage(task, true, false, no_switch);
  EXPECT_EQ(board.main_root()->task_ctx(), task);
  EXPECT_FALSE(board.main_root()->is_caller());
  RunContext::clear_thread_slots();
}

TEST(RunContextPropagate, ChildReadsItsRunContext) {
  World w;
  std::recursive_mutex session_lock;
  auto session = w.session("direct:127.0.0.1:4711");
  auto rc = w.context(TaskContext::create(3, true, 17, {"x+y", "node_mutex", "p%q"}, 2));
  const live::CoverageFrame f = rc->start_coverage(w.span("t", CoverageMode::Provisional), false, "9:test:t");
  tracer::PropagateContext p = rc->create_propagate_context(session_lock, *session, true);
  const std::string member = *p.format_run_context();
  tracer::EnvMap env = std::move(p).into_env();
  ASSERT_TRUE(env.contains("BAGGAGE"));
  env["EXPECT_TASK"] = "3.1.2.17.node_mutex.p%q.x+y";
  env["EXPECT_MEMBER"] = member;
  rc->restore_coverage(f);
  testing::expect_child_passed(testing::run_child_case("RunContextPropagateChild.ReadsItsRunContext", env));
}

// Recording into the current collector, and the caller's span key a request context gives.
TEST(RunContextPropagate, WriteCollectorAndCallerKey) {
  World w;
  std::recursive_mutex session_lock;
  auto nothing = w.context();
  RunContext::run(nothing, [&] {
    EXPECT_FALSE(RunContext::write_current_collector(session_lock, *w.arena, [](pgraph::DepsCollector&) {
      ADD_FAILURE() << "no collector, no action";
    }));
  });

  auto trace = tracer::TraceContext::create(Uuid::new_v4(), "p", infra::ResourceSnapshot{}, std::nullopt);
  auto rc = std::make_shared<RunContext>(w.board, trace, TaskContext::create(3, false, 17, {}, 0));
  CoverageSpan* test = w.span("t", CoverageMode::Provisional);
  const live::CoverageFrame f = rc->start_coverage(test, false, "9:test:t");
  RunContext::run(rc, [&] {
    pgraph::DepsCollector* seen = nullptr;
    EXPECT_TRUE(RunContext::write_current_collector(session_lock, *w.arena,
                                                    [&](pgraph::DepsCollector& c) { seen = &c; }));
    EXPECT_EQ(seen, &test->collector);
  });
  EXPECT_EQ(rc->find_request_caller_span_key(), "test:t");
  {
    auto lock = trace->lock();
    (void)trace->start_span_impl(db::Span::create("py.import", "m"), std::nullopt, {});
  }
  EXPECT_EQ(rc->find_request_caller_span_key(), std::nullopt) << "imports do not name the caller";
  {
    auto lock = trace->lock();
    (void)trace->close_stack(0, "test");
  }
  rc->restore_coverage(f);
  EXPECT_EQ(w.context()->find_request_caller_span_key(), std::nullopt) << "no task: not a caller";
}

// Eight threads enter, leave and move scopes under a stand-in interpreter lock while a ninth
// releases their tasks' contexts off it and a tenth flushes under the coverage lock alone.
// Writer counts never go below zero (fatal in the collector) and a probe never hits an
// inactive collector (fatal in the switchboard). Thread 0 forks now and then from inside its
// innermost scope: the child can take the coverage lock (never inherited held by the flusher)
// and is left in singular mode with that scope's collector alone, which its probes record into.
// Every thread arms the tracer's deadlock watchdog: a hang ends the process with 187 and
// backtraces rather than at the test's time-out.
TEST(CoverageScopeStressChild, EnterLeaveMoveReleaseFork) {
  if (!testing::in_child_case()) GTEST_SKIP() << "run by CoverageScopeStress.UnderTheWatchdogWithForks";
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
  constexpr int kRounds = 5'000;
#else
  constexpr int kRounds = 100'000;
#endif
  constexpr int kThreads = 8;
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kForks = 0;  // GCC 12's ASan may leave its allocator lock held in the child
#else
  constexpr int kForks = 16;
#endif
  tracer::TracerConfig quiet = tracer::TracerConfig::create();
  quiet.capture_console = false;
  tracer::Tracer::instance().configure(
      quiet, tracer::TeleDbConfig{env::EnvType::Local, [] { return std::make_unique<tracer::NullTeleDb>(); }},
      "stress", std::nullopt, "worker", Uuid::new_v4(), true, std::nullopt);
  tracer::TeleSender& watchdog = tracer::Tracer::instance().sender();
  constexpr auto kArm = std::chrono::seconds(60);
  watchdog.kick(kArm);

  GlobalCoverage& board = GlobalCoverage::instance();  // the one with fork handlers
  board.install_process_coverage(nullptr, false, true, no_switch);
  board.install_stats(true);
  board.set_fork_collector_resolver([] { return RunContext::current()->read_current_collector(); });
  graph_serde::StableAllocRef arena = graph_serde::StableAlloc::create();
  auto span = [&](const char* name, CoverageMode mode) {
    return &arena->alloc(CoverageSpan::create(*arena, "test", name, pgraph::span_flag_word(0, mode, false, false), name));
  };
  auto context = [&] { return std::make_shared<RunContext>(board, nullptr, nullptr); };

  std::mutex gil;
  std::recursive_mutex session_lock;
  CoverageSpan* outer = span("outer", CoverageMode::Provisional);
  std::vector<CoverageSpan*> mid, inner;
  for (int i = 0; i < kThreads; ++i) {
    mid.push_back(span("mid", CoverageMode::Provisional));
    inner.push_back(span("inner", CoverageMode::Anonymous));
  }
  auto holder = context();
  live::CoverageFrame base;
  {
    std::lock_guard lock(gil);
    base = holder->start_coverage(outer, false, "1:test:outer");
  }
  std::mutex queue_mu;
  std::deque<std::shared_ptr<RunContext>> queue;
  std::atomic<int> running{kThreads};
  std::thread releaser([&] {
    watchdog.kick(kArm);
    for (int n = 0;; ++n) {
      if (n % 4096 == 0) watchdog.kick(kArm);
      const bool done = running.load() == 0;
      std::shared_ptr<RunContext> c;
      {
        std::lock_guard lock(queue_mu);
        if (queue.empty() && done) break;
        if (!queue.empty()) {
          c = std::move(queue.front());
          queue.pop_front();
        }
      }
      c.reset();  // off the interpreter lock
    }
    watchdog.kick(std::nullopt);
  });
  std::thread flusher([&] {
    watchdog.kick(kArm);
    for (int n = 0; running.load() != 0; ++n) {
      if (n % 256 == 0) watchdog.kick(kArm);
      auto lock = board.lock_coverage();
      (void)board.stats()->create_report("stress");
    }
    watchdog.kick(std::nullopt);
  });
  std::atomic<int> forks_ok{0};
  std::vector<std::thread> threads;
  std::vector<uintptr_t> cells(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      watchdog.kick(kArm);
      auto rc = context();
      RunContext::install_root(rc);
      for (int i = 0; i < kRounds; ++i) {
        if (i % 1000 == 0) watchdog.kick(kArm);
        std::lock_guard lock(gil);
        rc->share_coverage(*holder);
        const live::CoverageFrame f0 = rc->start_coverage(mid[t], false, std::nullopt);
        const live::CoverageFrame f1 = rc->start_coverage(inner[t], false, std::nullopt);
        auto task = context();
        task->share_coverage(*rc);
        if (pgraph::DepsCollector* c = task->read_current_collector()) board.record_hit(*c, &cells[t]);
        // The probe path, through this thread's current context.
        if (pgraph::DepsCollector* c = RunContext::ensure_current_collector(session_lock, *arena)) {
          EXPECT_EQ(c, &inner[t]->collector);
          board.record_hit(*c, &cells[t]);
        }
        if (t == 0 && kForks != 0 && i % (kRounds / std::max(kForks, 1)) == kRounds / std::max(kForks, 1) / 2) {
          const pid_t pid = ::fork();
          if (pid == 0) {
            uintptr_t fresh = 0;
            auto cov = board.lock_coverage();
            if (board.is_concurrent() || board.active_count() != 1 || !board.is_active(inner[0]->collector))
              ::_exit(1);
            ::_exit(board.record_hit(inner[0]->collector, &fresh) ? 0 : 2);
          }
          int status = -1;
          if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) ++forks_ok;
        }
        {
          std::lock_guard q(queue_mu);
          queue.push_back(std::move(task));
        }
        // The mid scope is live with nobody in it: the task's writer is the only one it gets.
        rc->leave_coverage();
        f1.context->move_writer_refs();
        if (!inner[t]->collector.has_writer_refs()) board.deactivate_collector(inner[t]->collector);
        f0.context->move_writer_refs();
        if (!mid[t]->collector.has_writer_refs()) board.deactivate_collector(mid[t]->collector);
      }
      RunContext::clear_thread_slots();
      running.fetch_sub(1);
      watchdog.kick(std::nullopt);
    });
  }
  for (auto& th : threads) th.join();
  releaser.join();
  flusher.join();
  watchdog.kick(std::nullopt);
  board.set_fork_collector_resolver(nullptr);
  std::lock_guard lock(gil);
  EXPECT_EQ(forks_ok.load(), kForks);
  EXPECT_EQ(count(base.context), 1u);
  EXPECT_EQ(outer->collector.writer_refs.load(), 1u);
  for (CoverageSpan* s : inner) EXPECT_EQ(s->collector.writer_refs.load(), 0u);
  for (CoverageSpan* s : mid) EXPECT_EQ(s->collector.writer_refs.load(), 0u);
  holder->restore_coverage(base);
}

TEST(CoverageScopeStress, UnderTheWatchdogWithForks) {
  std::map<std::string, std::string> env;
#if defined(__SANITIZE_THREAD__)
  const char* tsan = ::getenv("TSAN_OPTIONS");
  env["TSAN_OPTIONS"] = std::string(tsan != nullptr ? tsan : "") + ":detect_deadlocks=1:die_after_fork=0";
#endif
  const testing::ChildEnd end =
      testing::run_child_case("CoverageScopeStressChild.EnterLeaveMoveReleaseFork", env, std::chrono::seconds(400));
  EXPECT_NE(end.exit_code, tracer::kDeadlockExitStatus) << "deadlocked\n" << end.err;
  testing::expect_child_passed(end);
}

}  // namespace run_context_test
}  // namespace
}  // namespace vorn::run
