// One job over the real master session: each CI node is its own process tree; the elected
// node builds `MasterSession::create_new` from the bootstrap's parts (the job row goes into
// the stand-in's database, the scheduler and test scheduler are real) and forks its local
// vassal; the other node joins as a real `Vassal`; workers are forked processes on the
// scripted hooks. What stays a stand-in is the Python side: the language session (the live
// tests' `TestLang`), the selection (`FakeSelection`) and the processes' seams.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "e2e/e2e_fixture.h"
#include "graph_fixture.h"
#include "process_fakes.h"
#include "run/coverage_msg.h"
#include "run/master.h"
#include "run/session_builder.h"
#include "run/testing/orch_driver.h"
#include "test_scheduler_fixture.h"

namespace vorn::run {
namespace {

using namespace e2e;
using ::testing::HasSubstr;

// Always answers that no signal has arrived, so termination by a signal plays no part in the
// master's run.
struct NoCrash final : scheduler::TerminationCheck {
  bool check_is_terminated() const override { return false; }
  std::optional<int> received_signal() const override { return std::nullopt; }
  std::optional<std::string> received_signal_name() const override { return std::nullopt; }
};

// The master's process without an interpreter: the live tests' language session.
class E2eMasterProcess final : public MasterProcess {
 public:
  void lock_session() override { mu_.lock(); }
  void unlock_session() override { mu_.unlock(); }
  live::LangSession& lang() override { return lang_; }
  py::PySessionRef& session_ref() override { return ref_; }
  std::vector<pgraph::ModuleHash> module_hashes() override { return {}; }
  scheduler::CoverageReport collect_coverage_totals() override { return {}; }
  void save_baseline() override { log::info("e2e", "baseline saved"); }
  void log_graph_reports() override {}
  ExportTotals export_coverage(const CovExportRequest&) override { return {}; }
  ReportBaselines report_baselines() override { return {}; }
  std::optional<CoverageStatsReport> own_coverage_stats() override { return std::nullopt; }
  void stop_tracer_threads() override {}
  void start_tracer_threads() override {}
  void kick_watchdog(std::optional<std::chrono::nanoseconds>) override {}
  void log_all_backtraces() override {}
  // On Linux the main thread's id equals the process id, so this names the main thread only.
  std::vector<pid_t> thread_ids() override { return {::getpid()}; }
  void set_trace_result(pgraph::SpanResult) override {}
  void close_trace(pgraph::SpanResult) override {}
  const scheduler::TerminationCheck& crash() override { return crash_; }
  void reinstall_crash_handler() override {}
  std::string pin_to_cpu0() override { return "not pinned"; }
  std::shared_ptr<VassalProcess> vassal_process() override { return vassal; }
  SessionVassal::TypedSeams vassal_seams() override { return seams; }
  [[noreturn]] void exit_process(int status) override { ::_exit(status); }

  // make_master in master_node fills both fields before it hands the process to the session.
  std::shared_ptr<VassalProcess> vassal;
  SessionVassal::TypedSeams seams;

 private:
  // Recursive, so a thread that already holds the session may lock it again; each lock_session
  // needs its own unlock_session on the same thread.
  std::recursive_mutex mu_;
  NoCrash crash_;
  live::testing::TestLang lang_;
  py::PySessionRef ref_{nullptr};
};

// A node's collected program graph, as a vassal of a loaded session would send it.
std::vector<uint8_t> collected_graph() {
  pgraph::PGraph g{graph_serde::StableAlloc::create(), pgraph::merge_testing::test_job()};
  g.enable_delta();
  live::testing::fill_graph(g, 2);
  graph_serde::SerializeSession ss;
  // std::get throws unless take_delta returned a baseline together with its delta, so another kind
  // of result cannot slip through as an empty graph.
  return std::get<cov::BaselineAndDelta>(take_delta(g, ss, true)).graph;
}

// The waits are kept short because the tests stop and respawn workers for real.
VassalSettings vassal_settings(uint64_t per_node) {
  VassalSettings s;
  s.exit_grace = 500ms;
  s.kill_grace = 500ms;
  s.respawn_delay = 20ms;
  s.workers_per_node = per_node;
  return s;
}

// The vassal ends its process itself: its forks and status go to a file of the job.
std::shared_ptr<testing::FakeVassalProcess> vassal_process(uint64_t per_node, const fs::path& dir,
                                                           std::shared_ptr<testing::ScriptedForker> forker) {
  auto p = std::make_shared<testing::FakeVassalProcess>(vassal_settings(per_node));
  // Taken now, in the vassal, because the hook below is inherited by every worker forked later and
  // must tell the two apart.
  const pid_t vassal = ::getpid();
  p->before_exit = [dir, forker, vassal](int status) {
    if (::getpid() != vassal) return;  // a worker child ends through the same seam
    // The stream is closed when the hook returns, so the log is on disk before the process ends.
    // The file name carries the process id, which keeps the vassals of the two nodes apart.
    std::ofstream out(dir / fmt::format("vassal.{}.log", ::getpid()));
    for (const auto& f : forker->calls())
      out << fmt::format("FORK {} prev={}\n", f.worker_name.value_or("-"), f.prev_restart.value_or("-"));
    out << "vassal exit " << status << "\n";
  };
  return p;
}

struct Plan {
  std::string scenario;
  uint64_t per_node = 2;
};

// Body of every node process, whatever its role turns out to be: it prepares the seams for both
// roles, and the one the node takes decides whether make_master or make_vassal is used. The
// lambdas capture locals by reference, which is sound because drive_session runs before this
// function returns.
int master_node(const Job& job, const Plan& plan) {
  env::RoleConfig role = job.role();
  const auto parallel = scheduler::ParallelConfig::from_parts(4, env::CiMeta::detect(), plan.per_node);
  auto forker = std::make_shared<testing::ScriptedForker>([&job](const testing::ForkCall& call) {
    // Runs in the forked child, so getpid gives the worker's own id; forks without a worker name
    // leave no file.
    if (call.worker_name) std::ofstream(job.dir / fmt::format("pid.{}", *call.worker_name)) << ::getpid() << "\n";
  });
  auto hooks = std::make_shared<testing::ScriptedHooks>(testing::Scenario::parse(plan.scenario), forker);
  SessionVassal::TypedSeams typed;
  // There is no interpreter to collect a program graph from, so a made-up one is put into the
  // message.
  typed.fill_collected = [](SessionCollectedTestsMsg& msg) { msg.pgraph = collected_graph(); };

  auto seams = node_seams<SessionTypes>(20s);
  seams.make_master = [&](SessionBuilder& b, BootstrapSeams<SessionTypes>::MasterParts parts,
                          std::shared_ptr<IForker> f, std::shared_ptr<SessionHooks> h) -> BootstrapSeams<SessionTypes>::Built {
    // Starts from the arguments the bootstrap would use; the assignments that follow replace only
    // what needs Python or would make the test slow.
    MasterNewArgs a = master_new_args(b, std::move(parts), std::move(f), std::move(h));
    a.selection = std::make_unique<testing::FakeSelection>();
    a.project = env::ProjectConfig::create("");
    a.crash = std::make_shared<NoCrash>();
    a.job_ref = std::make_shared<std::string>();
    auto process = std::make_shared<E2eMasterProcess>();
    process->vassal = vassal_process(plan.per_node, job.dir, forker);
    // The master's own vassal gets the same seams as the vassal of the other node, so both send
    // the made-up graph.
    process->seams = typed;
    a.process = process;
    a.settings.own_vassal_bound = 30s;
    a.settings.drain_window = 300ms;
    a.settings.vassal_hello_limit = 20s;
    a.settings.own_vassal.graceful = 30s;
    return {py::PySessionRef(nullptr), MasterSession::create_new(std::move(a))};
  };
  seams.make_vassal = [&](SessionBuilder&, const scheduler::ParallelSession&,
                          std::shared_ptr<hub::ClientConnFactory> factory, std::unique_ptr<hub::ClientConn> conn,
                          SessionVassal::Init init, std::shared_ptr<IForker> f,
                          std::shared_ptr<SessionHooks> h) -> BootstrapSeams<SessionTypes>::Built {
    return {py::PySessionRef(nullptr),
            std::make_unique<SessionVassal>(vassal_process(plan.per_node, job.dir, forker), std::move(factory), std::move(conn),
                                            std::move(f), std::move(h), std::move(init), false, typed)};
  };
  testing::DriverSeams<SessionTypes> driver;
  driver.build = [&](std::shared_ptr<IForker> f, std::shared_ptr<SessionHooks> h) {
    SessionBuilder bundle = node_bundle(role, parallel, 20000ms);
    return build<SessionTypes>(std::move(bundle), std::move(f), std::move(h), seams).second;
  };
  // The cast to a reference throws std::bad_cast if the session is not a MasterSession, so this
  // may be called only on the master.
  driver.wait_for_vassal = [](TestSession& s) { (void)dynamic_cast<MasterSession&>(s).wait_for_vassal(); };
  const testing::DriveSummary summary = testing::drive_session<SessionTypes>(driver, hooks, forker);
  log::info("e2e", "role={} status={}", summary.role, summary.exit_status);
  // The test process cannot see this process's memory; run() picks the summary up from this file.
  std::ofstream(job.dir / "master.json") << summary.to_json();
  return summary.exit_status;
}

class MasterE2e : public JobTest {
 protected:
  void SetUp() override {
    if (!forks_with_threads_supported()) GTEST_SKIP() << "forked children start threads and fork again";
  }
  struct Outcome {
    std::vector<int> status;
    nlohmann::json master;
  };
  // Starts the nodes, lets the caller interfere, waits for all of them and then checks that none
  // left a process behind. The status entries are in node order, so status[0] belongs to node 0.
  Outcome run(const Job& j, const Plan& plan, const std::function<void()>& during = {}) {
    std::vector<pid_t> pids;
    for (uint64_t n = 0; n < j.nodes; ++n) {
      pids.push_back(start_node(j, n, 0, [&j, &plan] { return master_node(j, plan); }));
      // The second node starts only after the first has announced itself, which makes node 0 the
      // master in every run. Without this wait either node could win, and checks on status[0] or
      // on node 0's log would be unstable.
      if (n == 0) EXPECT_TRUE(wait_for_log(j.log(0, 0), "Announced as session master")) << logs();
    }
    // Called while the nodes run. A failed ASSERT in it returns from the callback only, so callers
    // need their own check afterwards.
    if (during) during();
    Outcome out;
    for (pid_t p : pids) out.status.push_back(wait_node(p, 90000ms));
    for (pid_t p : pids) {
      // Children may outlive their node for a moment, so they get up to 10 seconds to disappear
      // before they count as left behind.
      const auto t0 = Clock::now();
      while (!session_members(p).empty() && Clock::now() - t0 < 10s) std::this_thread::sleep_for(20ms);
      EXPECT_THAT(session_members(p), ::testing::IsEmpty()) << "processes left in node session " << p;
    }
    // Without the file, master stays null and expect_each_once fails on its first check with the
    // logs attached.
    if (fs::exists(j.dir / "master.json")) out.master = nlohmann::json::parse(read_text(j.dir / "master.json"));
    return out;
  }
  // Polls every 10 ms and gives up after 30 seconds, so a node that never writes the text cannot
  // hang the test.
  static bool wait_for_log(const fs::path& p, std::string_view text) {
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      if (read_text(p).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Each test's report reached handle_finished exactly once.
  void expect_each_once(const Outcome& out, size_t tests) {
    ASSERT_TRUE(out.master.contains("reports")) << logs();
    std::map<std::string, int> seen;
    for (const auto& r : out.master["reports"]) seen[r.get<std::string>()]++;
    // The number of distinct names catches a lost test, the counts below a repeated one: with 10
    // tests and one reported twice, the size is still 10 but that test's count is 2.
    EXPECT_EQ(seen.size(), tests) << logs();
    for (const auto& [r, n] : seen) EXPECT_EQ(n, 1) << r;
  }
};

// Builds a scenario of n tests with the same body: n = 2 lists "t/m0.py::t" and "t/m1.py::t" both
// under "tests" and in "collect". The body is inserted as an argument, so its braces are written
// singly.
std::string tests_json(int n, std::string_view body, std::string_view extra = "") {
  std::string tests, collect;
  for (int i = 0; i < n; ++i) {
    tests += fmt::format(R"({}"t/m{}.py::t": {})", i ? ", " : "", i, body);
    collect += fmt::format(R"({}"t/m{}.py::t")", i ? ", " : "", i);
  }
  // The name added to "collect" is fixed, so extra must define exactly "t/slow.py::t".
  if (!extra.empty()) {
    tests += fmt::format(", {}", extra);
    collect += R"(, "t/slow.py::t")";
  }
  return fmt::format(R"({{"tests": {{{}}}, "collect": [{}]}})", tests, collect);
}

TEST_F(MasterE2e, TwoNodesRunEveryTestOnce) {
  // One worker per node, then two.
  for (uint64_t per_node : {1u, 2u}) {
    SCOPED_TRACE(per_node);
    const Job j = job(2);
    const Plan plan{tests_json(10, R"({"outcome": "passed", "result": 1, "sleep_ms": 30})"), per_node};
    const Outcome out = run(j, plan);
    EXPECT_EQ(out.status, (std::vector<int>{0, 0})) << logs();
    expect_each_once(out, 10);
    EXPECT_THAT(read_text(j.log(0, 0)), HasSubstr("*** MASTER: this is node 1/2"));
    // Empties the directory so that a later pass using it cannot be satisfied by an old log or
    // master.json.
    for (const auto& e : fs::directory_iterator(j.dir)) fs::remove_all(e.path());
  }
}

TEST_F(MasterE2e, FailedTestMakesTheJobFail) {
  const Job j = job(2);
  std::string scenario = tests_json(5, R"({"outcome": "passed", "result": 1})");
  // The searched text must match the output of tests_json to the letter; if it does not, find
  // gives npos and replace throws instead of leaving all tests passing.
  scenario.replace(scenario.find(R"("t/m3.py::t": {"outcome": "passed", "result": 1})"),
                   std::string(R"("t/m3.py::t": {"outcome": "passed", "result": 1})").size(),
                   R"("t/m3.py::t": {"outcome": "failed", "result": 2})");
  const Outcome out = run(j, Plan{scenario, 2});
  // Only the master's status is checked, as it speaks for the whole job. The failed test must
  // still be reported exactly once, like the four that passed.
  EXPECT_EQ(out.status[0], 1) << logs();
  expect_each_once(out, 5);
}

// kill -9 of a worker mid-test: the real scheduler hands the test out again; the respawn
// carries the signal.
TEST_F(MasterE2e, KilledWorkerMidTest) {
  const Job j = job(2);
  const fs::path pid_file = j.dir / "slow.pid";
  // The slow test sleeps 1500 ms, which leaves time to read its process id and kill the worker
  // while the test is still running. This string goes through fmt::format itself, so its literal
  // braces are doubled.
  const Plan plan{tests_json(6, R"({"outcome": "passed", "result": 1, "sleep_ms": 30})",
                             fmt::format(R"("t/slow.py::t": {{"outcome": "passed", "result": 1, "sleep_ms": 1500, )"
                                         R"("pid_file": "{}"}})",
                                         pid_file.string())),
                  2};
  bool killed = false;
  const Outcome out = run(j, plan, [&] {
    ASSERT_TRUE(wait_for_file(pid_file)) << logs();
    const pid_t victim = std::stoi(read_text(pid_file));
    // Removed before the kill, so that the file can only come back through a second run of the
    // test. In the other order the removal could hit the file of the new run.
    fs::remove(pid_file);
    killed = ::kill(victim, SIGKILL) == 0;
  });
  // Stops here if the callback gave up early or the signal could not be sent; the checks below
  // would otherwise pass or fail for the wrong reason.
  ASSERT_TRUE(killed);
  EXPECT_EQ(out.status, (std::vector<int>{0, 0})) << logs();
  // Six quick tests and the slow one: it started twice, but the run that was cut short must not
  // add a report.
  expect_each_once(out, 7);
  EXPECT_TRUE(wait_for_file(pid_file)) << "the test ran again";
  // Which worker draws the slow test is the scheduler's choice: a forked vassal's fork log
  // names the respawn's cause, the master node's own vassal logs the death itself.
  const std::string text = logs();
  EXPECT_TRUE(text.find("prev=UncaughtSignal(9)") != std::string::npos ||
              text.find("killed by signal SIGKILL") != std::string::npos)
      << text;
}

}  // namespace
}  // namespace vorn::run
