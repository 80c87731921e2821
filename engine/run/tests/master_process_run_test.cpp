// The master's engine process against the stand-in daemon: the baseline save reaching the
// key-value service (read back) or failing without changing the run, and a whole run on it:
// the forked local vassal and its forked workers on the scripted hooks over the loopback
// transport, the workers' coverage merged into the Python session's graph, the exit status,
// the coverage export and the baseline saved under the job.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "graph_fixture.h"
#include "hub/direct/direct_socket.h"
#include "hub/tests/test_util.h"
#include "kv/provider.h"
#include "live/session.h"
#include "master_fakes.h"
#include "master_process_fixture.h"
#include "net_fixture.h"
#include "run/testing/orch_driver.h"
#include "sched_fixture.h"
#include "tracer/crash_handler.h"

namespace vorn::run {
namespace {

using namespace std::chrono_literals;
using pgraph::SpanResult;
using testing::MasterPy;
namespace st = scheduler::testing;

using testing::has_line;

env::RoleConfig kv_role(uint16_t kv_port) {
  env::RoleConfig r;
  r.env.typ = env::EnvType::Local;
  r.env.insecure = true;
  r.env.kv_addr = "127.0.0.1:" + std::to_string(kv_port);
  r.role = &env::kCollectorRole;
  return r;
}

// The graph stored as the baseline of `job`, dumped.
std::string stored_baseline(const env::RoleConfig& role, const Uuid& job) {
  const std::unique_ptr<kv::KvProvider> kv = kv::connect(role);
  const graph_serde::StableAllocRef arena = graph_serde::StableAlloc::create();
  const pgraph::CorePGraph graph = live::Session::load_by_job_id(arena, job, *kv);
  return pgraph::merge_testing::dump_graph(graph);
}

// The finishing phase saves the Python session's graph through the process; a key-value
// service that is down is logged and changes neither the rest of the phase nor the result.
TEST(MasterProcessStandIn, BaselineSaveAfterACompleteRun) {
  auto daemon = std::make_unique<env::testing::StandIn>();
  const env::RoleConfig up = kv_role(daemon->kv_port);
  struct Case {
    const char* label;
    bool service_up;
  };
  for (const Case c : {Case{"service up", true}, Case{"service down", false}}) {
    SCOPED_TRACE(c.label);
    if (!c.service_up) daemon.reset();
    MasterPy py(up);
    py.job_id = Uuid::new_v4();
    py.instrument_and_hit();
    testing::TsFixture ts;
    MasterSettings s;
    s.offline = true;
    s.drain_window = 100ms;
    auto m = testing::scripted_master(ts, py.process(), s);
    m->process_collected_tasks({SessionCollectedTestsMsg{.coverage_stats = {}, .tests = {}, .deselected = {},
                                                         .pgraph = testing::collected_graph()}});
    ASSERT_EQ(m->collect_succeeded(), true);
    testing::MasterLogs logs;
    // Not get_exit_status: it would close this test program's trace.
    m->run();
    EXPECT_EQ(m->scheduler().job.result, static_cast<uint8_t>(SpanResult::Ok)) << "the run's result stays";
    const auto lines = logs.take();
    EXPECT_EQ(has_line(lines, "Baseline saved"), c.service_up);
    EXPECT_EQ(has_line(lines, "ERROR Error saving session: "), !c.service_up);
    EXPECT_TRUE(has_line(lines, "=== VORN: No baseline, no test run report ===")) << "the reports still follow";
    if (!c.service_up) continue;
    std::string want;
    {
      auto guard = py.ref.lock();
      want = pgraph::merge_testing::dump_graph(guard->live->pgraph.core);
    }
    const std::string got = stored_baseline(up, py.job_id);
    EXPECT_EQ(got, want);
    EXPECT_NE(got.find("t/a.py::seed"), std::string::npos) << got;
  }
}

// ---- a whole run on the engine process

// What a forked run left: the master's summary and log lines, written by the child.
struct RunEnd {
  int wait_status = -1;
  int32_t exit_status = -1;
  size_t reports = 0;
  std::vector<std::string> lines;
};

// Runs the job in a child of the test program, as the master process it would be: the crash
// handler registered as the bootstrap does (signal handlers are the process's).
RunEnd run_master(MasterPy& py, const std::string& scenario, const std::filesystem::path& export_to) {
  const auto summary = py.f.tmp.path() / "summary.txt";
  const pid_t master = ::fork();
  if (master == 0) {
    ::setsid();  // the master, its vassal and workers: one group to kill should it hang
    int code = 3;
    try {
      auto crash = std::make_shared<tracer::CrashHandler>();
      crash->register_signals({SIGTERM, SIGINT});
      uint16_t port = 0;
      const int fd = hub::test::listen_loopback(port);
      auto factory = std::make_shared<hub::DirectSocketFactory>(
          hub::DirectSocketFactory::create(fmt::format("127.0.0.1:{}", port)));
      auto forker = std::make_shared<testing::ScriptedForker>();
      auto hooks = std::make_shared<testing::ScriptedHooks>(testing::Scenario::parse(scenario), forker);
      MasterProcessFacts facts = py.facts();
      facts.vassal.workers_per_node = 2;
      facts.vassal.num_cores = 2;
      facts.vassal.base.exit_grace = 500ms;
      facts.vassal.base.kill_grace = 500ms;
      std::shared_ptr<MasterProcess> process = py.process(std::move(facts), crash);
      testing::DriverSeams<SessionTypes> seams;
      seams.build = [&](std::shared_ptr<IForker> f, std::shared_ptr<SessionHooks> h) -> std::unique_ptr<TestSession> {
        return testing::loopback_master(fd, factory, std::move(f), std::move(h), process);
      };
      std::string wait_outcome;
      seams.wait_for_vassal = [&](TestSession& s) {
        const auto got = dynamic_cast<MasterSession&>(s).wait_for_vassal();
        wait_outcome = fmt::format("WAIT workers={} failed_reports={}", got.workers, got.failed_reports.has_value());
      };
      const pid_t self = ::getpid();
      testing::MasterLogs logs;
      log::set_min_level(log::Level::Debug);
      const testing::DriveSummary out = testing::drive_session<SessionTypes>(
          seams, hooks, forker, {}, CovExportRequest{.output = export_to, .format = CovExportFormat::Cobertura});
      // The forked vassal never comes back here: its process ends with its own status.
      if (::getpid() != self) ::_exit(90);
      std::ofstream f(summary);
      f << out.exit_status << "\n" << out.reports.size() << "\n" << wait_outcome << "\n";
      for (const auto& l : logs.take()) f << l << "\n";
      code = 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "master failed: %s\n", e.what());
    }
    ::_exit(code);
  }
  RunEnd end;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (::waitpid(master, &end.wait_status, WNOHANG) != master) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-master, SIGKILL);
      ::waitpid(master, &end.wait_status, 0);
      return end;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::ifstream in(summary);
  std::string line;
  if (std::getline(in, line)) end.exit_status = std::stoi(line);
  if (std::getline(in, line)) end.reports = std::stoul(line);
  while (std::getline(in, line)) end.lines.push_back(line);
  return end;
}

TEST(MasterProcessStandIn, ForkedRunSavesTheBaselineAndExports) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the forked vassal and workers start threads, which TSan refuses after a multi-threaded fork";
#endif
  env::testing::StandIn daemon;
  const env::RoleConfig role = kv_role(daemon.kv_port);
  struct Case {
    const char* label;
    const char* scenario;
    size_t reports;
    int32_t status;
  };
  const Case cases[] = {
      {"all pass",
       R"({"tests": {"t/a.py::ok": {"outcome": "passed", "result": 1},
                     "t/b.py::ok2": {"outcome": "passed", "result": 1, "sleep_ms": 20}}})",
       2, 0},
      {"one fails",
       R"({"tests": {"t/a.py::ok": {"outcome": "passed", "result": 1},
                     "t/a.py::bad": {"outcome": "failed", "result": 2},
                     "t/b.py::ok2": {"outcome": "passed", "result": 1}}})",
       3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MasterPy py(role);
    py.job_id = Uuid::new_v4();
    py.instrument_and_hit();
    const auto xml = py.f.tmp.path() / "coverage.xml";
    const RunEnd end = run_master(py, c.scenario, xml);
    ASSERT_TRUE(WIFEXITED(end.wait_status) && WEXITSTATUS(end.wait_status) == 0) << end.wait_status;
    EXPECT_EQ(end.exit_status, c.status);
    EXPECT_EQ(end.reports, c.reports);
    const auto& lines = end.lines;
    for (const char* line : {"WAIT workers=2 failed_reports=false", "Vassal #0 connected",
                             "Coverage: 1 files not loaded", "Baseline saved", "Coverage exported: 1 files, 1/2 lines to",
                             "Closing 1 vassals", "Local vassal exited"})
      EXPECT_TRUE(has_line(lines, line)) << line;
    EXPECT_FALSE(has_line(lines, "Local vassal did not exit gracefully"));
    EXPECT_FALSE(has_line(lines, "Error while processing event")) << "every result and delta applied";
    EXPECT_FALSE(has_line(lines, "Dropping syncer")) << "the workers' coverage streams stayed in step";

    const std::string baseline = stored_baseline(role, py.job_id);
    EXPECT_NE(baseline.find("t/a.py::seed"), std::string::npos) << baseline;
    std::ifstream in(xml);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find(R"(filename="pkg/mod.py")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(lines-valid="2" lines-covered="1")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(<line number="5" hits="1")"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vorn::run
