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

#include "infra/os_threads.h"
#include "live/coverage_syncer.h"
#include "live/session.h"
#include "master_fakes.h"
#include "run/global_coverage.h"
#include "run/master_process.h"
#include "src/py/tests/session_fixture.h"
#include "tracer/crash_handler.h"

namespace vorn::run {
namespace {

using namespace std::chrono_literals;

bool has_line(const std::vector<std::string>& lines, std::string_view needle) {
  return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(needle) != std::string::npos; });
}

// A Python session over a small project, owned by its lock as the extension module keeps it.
struct MasterPy {
  py::testing::SessionFixture f;
  std::unique_ptr<py::PySessionLock> lock;
  py::PySessionRef ref{nullptr};

  explicit MasterPy(env::EnvType env = env::EnvType::Offline) {
    auto config = std::make_shared<live::SessionConfig>();
    config->role.env.typ = env;
    f.live_config = config;
    f.file("pkg/__init__.py");
    f.file("pkg/mod.py", "def f():\n    return 1\n\n\nX = f()\n");
    f.file("pkg/never.py", "x = 1\n");
    f.start();
    f.by_name("pkg.mod");
    std::tie(ref, lock) = py::PySessionRef::create(std::move(f.session));
  }
  std::unique_ptr<SessionMasterProcess> process(MasterProcessFacts facts = {}) {
    if (facts.project_dir.empty()) facts.project_dir = f.proj();
    facts.job_id = Uuid::from_u64_pair(7, 9);
    return std::make_unique<SessionMasterProcess>(ref, std::make_shared<tracer::CrashHandler>(), std::move(facts));
  }
};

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

// The end of a run: totals with the never-imported file, an export in either format (no test
// ran here, so no file has hits; a failure is an error, nothing half-written), the baseline save offline and without a
// configuration.
TEST(MasterProcessTest, EndOfRunWork) {
  MasterPy py;
  auto p = py.process();
  testing::MasterLogs logs;
  SessionGuard g(*p);
  const scheduler::CoverageReport totals = p->collect_coverage_totals();
  EXPECT_EQ(totals.not_loaded_files, 1u) << "pkg/never.py";
  EXPECT_TRUE(has_line(logs.take(), "INFO Coverage: 1 files not loaded"));
  p->log_graph_reports();

  struct Case {
    const char* name;
    CovExportFormat format;
    const char* file;
    const char* starts_with;
  };
  for (const Case c : {Case{"cobertura", CovExportFormat::Cobertura, "cov.xml", "<?xml"},
                       Case{"coverage.py", CovExportFormat::CoveragePy, ".coverage", "SQLite format 3"}}) {
    SCOPED_TRACE(c.name);
    const auto out = py.f.tmp.path() / c.file;
    const MasterProcess::ExportTotals t = p->export_coverage({.output = out, .format = c.format});
    EXPECT_LE(t.covered_lines, t.coverable_lines);
    std::ifstream in(out, std::ios::binary);
    std::string head(std::string_view(c.starts_with).size(), '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    EXPECT_EQ(head, c.starts_with);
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
  std::thread extra([f = go.get_future()]() mutable { f.wait(); });
  const size_t with_extra = p->thread_ids().size();
  go.set_value();
  extra.join();
  EXPECT_EQ(with_extra, tids.size() + 1);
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
    // Outside CPU 0's set the kernel's refusal is the outcome text.
    if (!cpu0_allowed) return pinned != "ok" && !pinned.empty() ? 0 : 4;
    if (pinned != "ok") return 4;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 5;
    return CPU_COUNT(&set) == 1 && CPU_ISSET(0, &set) ? 0 : 6;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace vorn::run
