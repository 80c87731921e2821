// The master's engine process over a real Python session: its lock as the master takes it,
// the module hashes of an application hello reply, the end-of-run work (coverage totals,
// export, baseline save), the local vassal's process and seams, and the crash handler as
// the scheduler's termination check. Signal handlers and CPU pinning are process-wide:
// those cases run in a child of the test program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "infra/os_threads.h"
#include "live/coverage_syncer.h"
#include "live/session.h"
#include "master_fakes.h"
#include "master_process_fixture.h"
#include "run/global_coverage.h"
#include "run/master_process.h"
#include "dying_child.h"
#include "recording_db.h"
#include "sched_fixture.h"
#include "tracer/crash_handler.h"
#include "tracer/runtime_debug.h"
#include "tracer/trace_context.h"
#include "tracer/tracer.h"

namespace vorn::run {
namespace {
// Its own namespace: the test programs are also built as unity batches.
namespace master_process_test {

using namespace std::chrono_literals;

using testing::has_line;

using testing::MasterPy;

// The master takes the lock around each step and again inside some (the coverage statistics):
// it nests on the master's thread, and holds other threads off until the last release.
TEST(MasterProcessTest, SessionLockNestsAndHoldsOthersOff) {
  MasterPy py;
  auto p = py.process();
  p->lock_session();
  p->lock_session();
  EXPECT_EQ(p->held_for_test(), 2u);
  EXPECT_EQ(&p->lang(), &*py.ref.lock()) << "the language session is the Python session";
  EXPECT_FALSE(std::async(std::launch::async, [&] { return py.ref.try_lock().has_value(); }).get());
  EXPECT_FALSE(p->own_coverage_stats().has_value()) << "no switchboard, no statistics";
  p->unlock_session();
  EXPECT_FALSE(std::async(std::launch::async, [&] { return py.ref.try_lock().has_value(); }).get())
      << "still held once";
  p->unlock_session();
  EXPECT_EQ(p->held_for_test(), 0u);
  EXPECT_TRUE(std::async(std::launch::async, [&] { return py.ref.try_lock().has_value(); }).get());

  // Another thread waiting for the lock gets it as soon as the master lets go.
  p->lock_session();
  auto other = std::async(std::launch::async, [&] {
    SessionGuard g(*p);
    return &p->lang();
  });
  EXPECT_EQ(other.wait_for(200ms), std::future_status::timeout);
  p->unlock_session();
  live::LangSession* got = other.get();  // before the lock below: the thread needs it first
  EXPECT_EQ(got, &*py.ref.lock());
  EXPECT_EQ(p->held_for_test(), 0u);
}

// An application's coverage bundle leaves out the modules the master's graph holds: the
// reply names exactly those, in a fixed order.
TEST(MasterProcessTest, ModuleHashesAreTheGraphsModules) {
  MasterPy py;
  auto p = py.process();
  SessionGuard g(*p);
  const std::vector<pgraph::ModuleHash> got = p->module_hashes();
  const live::Session& live = *py.ref.lock()->live;
  ASSERT_EQ(got.size(), live.file_modules.size());
  ASSERT_GE(got.size(), 2u) << "pkg and pkg.mod";
  for (const auto& h : got) EXPECT_TRUE(live.file_modules.contains(h)) << h.display();
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.bytes < b.bytes; }));
}

// The end of a run over a graph where a test ran one of pkg.mod's two probes: the totals
// with the never-imported file, the program report, an export in either format naming the
// file by its project path with the line that ran (a failure is an error, nothing
// half-written), the baseline save offline and without a configuration.
TEST(MasterProcessTest, EndOfRunWork) {
  MasterPy py;
  py.instrument_and_hit();
  auto p = py.process();
  testing::MasterLogs logs;
  SessionGuard g(*p);
  const scheduler::CoverageReport totals = p->collect_coverage_totals();
  EXPECT_EQ(totals.not_loaded_files, 1u) << "pkg/never.py";
  EXPECT_EQ(totals.not_loaded_lines, 1u);
  EXPECT_EQ(totals.total_probes, 2u);
  EXPECT_EQ(totals.covered_probes, 1u);
  EXPECT_EQ(totals.total_lines, 2u);
  EXPECT_EQ(totals.covered_lines, 1u);
  EXPECT_TRUE(has_line(logs.take(), "INFO Coverage: 1 files not loaded"));
  p->log_graph_reports();
  const auto report = logs.take();
  EXPECT_TRUE(has_line(report, "PGraph sizes: 2 modules")) << "pkg and pkg.mod";
  EXPECT_TRUE(has_line(report, "===== Program "));

  struct Case {
    const char* name;
    CovExportFormat format;
    const char* file;
    const char* starts_with;
    std::vector<std::string> holds;
  };
  const Case cases[] = {
      {"cobertura", CovExportFormat::Cobertura, "cov.xml", "<?xml",
       {R"(lines-valid="2" lines-covered="1")", R"(filename="pkg/mod.py")", R"(<line number="2" hits="0")",
        R"(<line number="5" hits="1")"}},  // relative to the project
      // coverage.py's data file keeps absolute paths.
      {"coverage.py", CovExportFormat::CoveragePy, ".coverage", "SQLite format 3", {(py.f.proj() / "pkg/mod.py").string()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = py.f.tmp.path() / c.file;
    const MasterProcess::ExportTotals t = p->export_coverage({.output = out, .format = c.format});
    EXPECT_EQ(t.files, 1u);
    EXPECT_EQ(t.covered_lines, 1u);
    EXPECT_EQ(t.coverable_lines, 2u);
    std::ifstream in(out, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(text.starts_with(c.starts_with));
    for (const auto& part : c.holds) EXPECT_NE(text.find(part), std::string::npos) << part;
  }
  const auto missing_dir = py.f.tmp.path() / "no" / "such" / "cov.xml";
  EXPECT_THROW(p->export_coverage({.output = missing_dir, .format = CovExportFormat::Cobertura}), vorn::Error);
  EXPECT_FALSE(std::filesystem::exists(missing_dir.parent_path()));

  p->save_baseline();  // offline: encoded, nothing to store it in
  EXPECT_TRUE(has_line(logs.take(), "Baseline saved"));
  py.ref.lock()->live->config = nullptr;
  EXPECT_THROW(p->save_baseline(), vorn::Error);

  EXPECT_FALSE(p->report_baselines().master.has_value()) << "no selection wired: no baselines";
}

TEST(MasterProcessTest, ReportBaselinesComeFromTheSelection) {
  MasterPy py;
  MasterProcessFacts facts;
  facts.report_baselines = [] {
    ReportBaselines b;
    b.master_label = "main,release/*";
    b.branch = BaselineSummary{.branch = "topic", .start_time = {}, .passed = 3, .failed = 1};
    return b;
  };
  auto p = py.process(std::move(facts));
  const ReportBaselines got = p->report_baselines();
  EXPECT_EQ(got.master_label, "main,release/*");
  ASSERT_TRUE(got.branch.has_value());
  EXPECT_EQ(got.branch->passed, 3u);
}

// The local vassal runs on the same Python session: its settings from the session's run
// settings and the node's facts, and its collection's graph, which the master's syncer
// merges as the node's baseline. One process object serves the vassal and its seams.
TEST(MasterProcessTest, LocalVassalOnTheSameSession) {
  MasterPy py;
  {
    auto config = std::make_shared<live::SessionConfig>(*py.ref.lock()->live->config);
    config->run.duration_c = 90s;
    py.ref.lock()->live->config = config;
  }
  MasterProcessFacts facts;
  facts.vassal.workers_per_node = 3;
  facts.vassal.node_index = 1;
  auto p = py.process(std::move(facts));
  auto vassal = p->vassal_process();
  EXPECT_EQ(vassal, p->vassal_process()) << "one process for the vassal";
  const VassalSettings s = vassal->settings();
  EXPECT_EQ(s.workers_per_node, 3u);
  EXPECT_EQ(s.node_index, 1u);
  EXPECT_EQ(s.min_uptime_for_voluntary_restart, 90s);

  SessionVassal::TypedSeams seams = p->vassal_seams();
  ASSERT_TRUE(seams.fill_collected && seams.on_collect_errors);
  SessionCollectedTestsMsg msg;
  seams.fill_collected(msg);
  ASSERT_FALSE(msg.pgraph.empty());
  EXPECT_FALSE(msg.coverage_stats.has_value()) << "statistics off";
  seams.on_collect_errors();
  EXPECT_EQ(py.ref.try_lock().has_value(), true) << "the seams let go of the lock";

  // The master's merge of it, into another Python session of the same project.
  MasterPy master;
  auto guard = master.ref.lock();
  auto syncer = live::CoverageSyncer::create("vassal", *guard);
  syncer->sync_baseline(msg.pgraph);
}

// With the switchboard's statistics on, the master's own report is labelled "master" and the
// local vassal's collection carries its "test collection" report.
TEST(MasterProcessTest, CoverageStatisticsLabels) {
  MasterPy py;
  GlobalCoverage coverage;  // not the process's: nothing else sees it
  coverage.install_stats(true);
  py.ref.lock()->live->coverage = &coverage;
  auto p = py.process();
  const auto own = p->own_coverage_stats();
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->label, "master");
  SessionCollectedTestsMsg msg;
  p->vassal_seams().fill_collected(msg);
  ASSERT_TRUE(msg.coverage_stats.has_value());
  EXPECT_EQ(msg.coverage_stats->label, "test collection");
  EXPECT_EQ(msg.coverage_stats->bytes_sent, msg.pgraph.size());
  py.ref.lock()->live->coverage = nullptr;
}

// Signals and pinning are the process's: a child of the test program checks them.
int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

TEST(MasterProcessTest, CrashHandlerIsTheTerminationCheck) {
  const int rc = in_child([] {
    auto handler = std::make_shared<tracer::CrashHandler>();
    handler->register_signals({SIGTERM, SIGINT});
    CrashTermination check(handler);
    if (check.check_is_terminated() || check.received_signal()) return 2;
    ::raise(SIGTERM);
    if (!check.check_is_terminated()) return 3;
    if (check.received_signal() != SIGTERM) return 4;
    if (check.received_signal_name() != std::optional<std::string>("SIGTERM")) return 5;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// The forked vassal gets the handler again: SIGTERM is recorded for the vassal to read, not
// a default death.
TEST(MasterProcessTest, ForkedVassalKeepsTheCrashHandler) {
  const int rc = in_child([] {
    auto handler = std::make_shared<tracer::CrashHandler>();
    handler->register_signals({SIGTERM, SIGINT});
    MasterPy py;
    SessionMasterProcess p(py.ref, handler, {});
    const pid_t child = ::fork();
    if (child == 0) {
      p.reinstall_crash_handler();
      ::raise(SIGTERM);
      ::_exit(p.crash().check_is_terminated() ? 0 : 7);
    }
    int st = 0;
    if (::waitpid(child, &st, 0) != child) return 8;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 9;
  });
  EXPECT_EQ(rc, 0);
}

TEST(MasterProcessTest, ThreadIds) {
  MasterPy py;
  auto p = py.process();
  const auto self = static_cast<pid_t>(infra::gettid());
  const auto tids = p->thread_ids();
  EXPECT_NE(std::find(tids.begin(), tids.end(), self), tids.end());
  std::promise<void> go;
  std::promise<pid_t> started;
  auto extra_tid = started.get_future();
  std::thread extra([f = go.get_future(), &started]() mutable {
    started.set_value(static_cast<pid_t>(infra::gettid()));
    f.wait();
  });
  const pid_t extra_id = extra_tid.get();
  const auto with_extra = p->thread_ids();
  go.set_value();
  extra.join();
  // A sanitizer runtime may start a thread of its own meanwhile: the new thread must be
  // listed, and nothing that was there before may be lost.
  EXPECT_NE(std::find(with_extra.begin(), with_extra.end(), extra_id), with_extra.end());
  EXPECT_GE(with_extra.size(), tids.size() + 1);
}

// Pinning is the calling thread's: a child of the test program is pinned.
TEST(MasterProcessTest, PinToCpu0) {
  const int rc = in_child([] {
    MasterPy py;
    auto p = py.process();
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 5;
    const bool cpu0_allowed = CPU_ISSET(0, &set);
    const std::string pinned = p->pin_to_cpu0();
    // A cpuset without CPU 0 refuses it (the refusal is the outcome text); an affinity mask
    // alone (taskset) does not, and the pin holds.
    if (!cpu0_allowed && pinned != "ok") return pinned.empty() ? 4 : 0;
    if (pinned != "ok") return 4;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 5;
    return CPU_COUNT(&set) == 1 && CPU_ISSET(0, &set) ? 0 : 6;
  });
  EXPECT_EQ(rc, 0);
}


// ---- the process's tracer: these run in a child of the test program, whose tracer is the
// child's own

namespace st = scheduler::testing;
using tracer::testing::ChildEnd;
using tracer::testing::run_dying_child;

// Ends the child with the reason on its standard error.
void require(bool ok, std::string_view what) {
  if (ok) return;
  std::fprintf(stderr, "FAILED: %.*s\n", static_cast<int>(what.size()), what.data());
  ::_exit(1);
}

// The child's log lines on its standard error, whatever sink the test program installed.
struct StderrSink final : log::Sink {
  void write(const log::Record& r) override {
    std::fprintf(stderr, "%s %s\n", std::string(log::level_name(r.level)).c_str(), r.message.c_str());
  }
};
void log_to_stderr() { log::set_sink(std::make_shared<StderrSink>()); }

bool has_thread(std::string_view name) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) return true;
  }
  return false;
}

bool wait_thread(std::string_view name, bool present) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (has_thread(name) != present) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void configure_tracer(tracer::TeleDbConfig db, std::optional<uint8_t> console_level = std::nullopt) {
  // A root context of the child's own: an earlier test may have closed the program's.
  (void)tracer::Tracer::instance().setup_post_fork("master", std::nullopt, "master", std::nullopt, {});
  tracer::TracerConfig c = tracer::TracerConfig::create();
  c.capture_console = false;
  if (console_level) c.console_level = *console_level;
  tracer::Tracer::instance().configure(c, std::move(db), "master", std::nullopt, "master", Uuid::new_v4(), true,
                                       std::nullopt);
}

// The fork happens without the telemetry sender's thread, and the parent gets it back; the
// trace's close ships the open spans with the run's result and stops the thread for good.
TEST(MasterProcessTracer, SenderAroundTheForkAndTheTraceClose) {
  const ChildEnd end = run_dying_child(
      [] {
        auto store = std::make_shared<tracer::testing::Store>();
        configure_tracer(tracer::testing::recording(store));
        require(wait_thread("tele sender", true), "the sender runs once configured");
        MasterPy py;
        auto p = py.process();
        p->stop_tracer_threads();
        require(!has_thread("tele sender"), "no sender thread to fork with");
        p->start_tracer_threads();
        require(wait_thread("tele sender", true), "the sender again after the fork");

        tracer::SpanRef session = tracer::start_span(db::Span::create("session", "pytest"));
        {
          // The result set on the innermost open span is the one it ends with.
          tracer::SpanRef inner = tracer::start_span(db::Span::create("run", "inner"));
          p->set_trace_result(pgraph::SpanResult::Timeout);
        }
        {
          SessionGuard g(*p);
          p->close_trace(pgraph::SpanResult::Killed);
        }
        require(!has_thread("tele sender"), "the close stops the sender");
        const std::vector<tracer::testing::Insert> inserts = store->inserts();
        const db::Span* closed = nullptr;
        for (const auto& in : inserts)
          for (const auto& row : in.spans)
            if (row.name == "pytest" && row.result != 0) closed = &row;
        require(closed != nullptr, "the open span was shipped at the close");
        require(closed->result == static_cast<uint8_t>(pgraph::SpanResult::Killed), "with the run's result");
        bool inner_timeout = false;
        for (const auto& in : inserts)
          for (const auto& row : in.spans)
            if (row.name == "inner" && row.result == static_cast<uint8_t>(pgraph::SpanResult::Timeout))
              inner_timeout = true;
        require(inner_timeout, "the span's result set through the process");
      },
      60s);
  EXPECT_FALSE(end.timed_out);
  EXPECT_EQ(end.exit_code, 0) << end.err;
}

// Every poll arms the engine thread's deadlock deadline; a call that returns to Python
// clears it, so a slow pytest teardown after the run is not a deadlock (status 187).
TEST(MasterProcessTracer, WatchdogClearedOnReturnToPython) {
  struct Case {
    const char* label;
    bool through_the_wait;
    int status;
  };
  for (const Case c : {Case{"wait_for_vassal returns", true, 0}, Case{"a bare poll leaves it armed", false, 187}}) {
    SCOPED_TRACE(c.label);
#if defined(__SANITIZE_THREAD__)
    if (c.status == 187) continue;  // the sanitizer delays the watchdog's signals to blocked threads
#endif
    const ChildEnd end = run_dying_child(
        [&] {
          log_to_stderr();
        configure_tracer(tracer::TeleDbConfig{env::EnvType::Local,
                                                [] { return std::unique_ptr<tracer::TeleDb>(new tracer::NullTeleDb()); }});
          MasterPy py;
          testing::TsFixture ts;
          MasterSettings s;
          s.offline = true;
          s.watchdog = 1s;
          auto m = testing::scripted_master(ts, py.process(), s);
          scheduler::SchedHelloData h;
          h.logical_cores = 4;
          ts.hub->push({st::hello_event(hub::ClientKey::vassal(0), st::process_uuid(1), h.encode())});
          ts.hub->push({st::raw_message(hub::ClientKey::vassal(0),
                                        encode_msg(BasicVassal2SchedMsg<SessionTypes>(BasicCollectedTests<SessionTypes>{
                                            SessionCollectedTestsResult{CollectErrors{{"bad"}, {}}}})))});
          if (c.through_the_wait)
            (void)m->wait_for_vassal();
          else
            (void)m->poll_events(false, false);
          // Python's own work after the call: long past the deadline.
          std::this_thread::sleep_for(4s);
        },
        60s);
    EXPECT_FALSE(end.timed_out);
    EXPECT_EQ(end.exit_code, c.status) << end.err;
    EXPECT_EQ(end.err.find("appears deadlocked") != std::string::npos, c.status == 187) << end.err;
  }
}

__attribute__((noinline)) void parked_for_the_backtrace(std::atomic<bool>& parked) {
  parked = true;
  for (;;) ::pause();
}

// Extra threads after the fork with the tolerating flag cleared: every thread's backtrace
// goes to the log before the master stops.
TEST(MasterProcessTracer, StrictThreadCheckLogsEveryThreadsBacktrace) {
  const ChildEnd end = run_dying_child(
      [] {
        log_to_stderr();
        tracer::install_thread_tracer();  // as the session bootstrap does
        std::atomic<bool> parked{false};
        std::thread([&parked] { parked_for_the_backtrace(parked); }).detach();
        while (!parked) std::this_thread::yield();
        MasterPy py;
        testing::TsFixture ts;
        MasterParts parts;
        parts.test_scheduler = std::move(ts.ts);
        parts.process = py.process();
        parts.forker = std::make_shared<testing::QuickChildForker>();
        parts.settings.offline = true;
        parts.settings.tolerate_extra_threads = false;
        std::unique_ptr<TestSession> m = MasterSession::create(std::move(parts));
        TestSession* raw = m.get();
        (void)raw->finish_load(std::move(m));
      },
      60s);
  EXPECT_FALSE(end.timed_out);
  EXPECT_NE(end.exit_code, 0);
  for (const char* line : {"Multiple threads found after forking workers! n=", "Logging backtraces for",
                           "parked_for_the_backtrace", "cannot continue with multiple threads"})
    EXPECT_NE(end.err.find(line), std::string::npos) << line << "\n" << end.err;
}

// SIGTERM during the run, with the crash handler as the bootstrap registers it: the scheduler's
// poll ends the loop, and the job ends KILLED ("Killed by SIGTERM (15)" in the session report)
// with status 143 (a shell's status of a process SIGTERM killed) and the trace closed as
// KILLED. Every thread's backtrace is logged only when the console shows debugging.
TEST(MasterProcessTracer, SigtermEndsTheRunKilled) {
  struct Case {
    const char* label;
    uint8_t console_level;
    bool backtraces;
  };
  for (const Case c : {Case{"debugging", 10, true}, Case{"default console", 20, false}}) {
    SCOPED_TRACE(c.label);
    const ChildEnd end = run_dying_child(
        [&c] {
          log_to_stderr();
          auto store = std::make_shared<tracer::testing::Store>();
          configure_tracer(tracer::testing::recording(store), c.console_level);
          tracer::install_thread_tracer();
          auto handler = std::make_shared<tracer::CrashHandler>();
          handler->register_signals({SIGTERM, SIGINT});
          std::atomic<bool> parked{false};
          std::thread([&parked] { parked_for_the_backtrace(parked); }).detach();
          while (!parked) std::this_thread::yield();
          tracer::SpanRef session = tracer::start_span(db::Span::create("session", "pytest"));

          MasterPy py;
          testing::TsFixture ts(false, false, false, 2, std::make_shared<CrashTermination>(handler));
          MasterSettings s;
          s.offline = true;
          auto m = testing::scripted_master(ts, py.process(py.facts(), handler), s);
          scheduler::SchedHelloData h;
          h.logical_cores = 4;
          ts.hub->push({st::hello_event(hub::ClientKey::vassal(0), st::process_uuid(1), h.encode())});
          (void)m->poll_events(false, false);
          ts.baseline_test("t/a.py::t0", 1s, true);
          SessionCollectedTestsMsg collected;
          collected.tests.push_back(testing::TsFixture::collected("t/a.py::t0"));
          collected.pgraph = testing::collected_graph();
          m->process_collected_tasks({std::move(collected)});
          require(!m->scheduler().all_finished(), "a test to wait for");
          ::raise(SIGTERM);
          m->run();
          require(m->scheduler().job.result == static_cast<uint8_t>(pgraph::SpanResult::Killed), "the loop's result");
          MasterSession* raw = m.get();
          std::unique_ptr<TestSession> self = std::move(m);
          require(raw->get_exit_status(std::move(self), std::nullopt) == 128 + SIGTERM, "status 143");
          bool closed_killed = false;
          for (const auto& in : store->inserts())
            for (const auto& row : in.spans)
              if (row.name == "pytest" && row.result == static_cast<uint8_t>(pgraph::SpanResult::Killed))
                closed_killed = true;
          require(closed_killed, "the trace closed as KILLED");
        },
        60s);
    EXPECT_FALSE(end.timed_out);
    EXPECT_EQ(end.exit_code, 0) << end.err;
    for (const char* line : {"Received SIGTERM (pid=", "Main loop ended: Signaled", "*** Killed by SIGTERM (15)"})
      EXPECT_NE(end.err.find(line), std::string::npos) << line << "\n" << end.err;
    for (const char* line : {"Logging backtraces for", "parked_for_the_backtrace"})
      EXPECT_EQ(end.err.find(line) != std::string::npos, c.backtraces) << line << "\n" << end.err;
  }
}

}  // namespace master_process_test
}  // namespace
}  // namespace vorn::run
