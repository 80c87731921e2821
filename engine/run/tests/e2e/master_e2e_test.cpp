// One job over the real master: each CI node is its own process tree; every node analyses a
// generated project with a Python session of its own. The elected node builds
// `MasterSession::create_new` over the engine's `SessionMasterProcess` (the job row goes into
// the stand-in's database, the baseline into its key-value service, the scheduler and test
// scheduler are real) and forks its local vassal (or runs it on a thread) on the session's
// `SessionVassalProcess`, whose workers run on `SessionWorkerProcess`; the other nodes join
// as real vassals on their own session. What stays a stand-in is the Python side: the
// scripted hooks run the tests, and the selection is the scheduler tests' `FakeSelection`.
#include <fcntl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/db/ch_client.h"
#include "base/msg_codec.h"
#include "e2e/e2e_fixture.h"
#include "kv/provider.h"
#include "run/master.h"
#include "run/master_process.h"
#include "run/session_builder.h"
#include "run/testing/orch_driver.h"
#include "run/vassal_process.h"
#include "py_source/tests/session_fixture.h"
#include "test_scheduler_fixture.h"
#include "tracer/crash_handler.h"

namespace vorn::run {
namespace {
// Its own namespace: the test programs are also built as unity batches.
namespace master_e2e_test {

using namespace e2e;
using ::testing::HasSubstr;

// The project every node analyses: a package module per test and the test modules that
// import them.
void write_project(const fs::path& root, int tests) {
  py_source::testing::write_file(root / ".vorn/config.yaml", "project:\n  timezone: UTC\n");
  py_source::testing::write_file(root / "pkg/__init__.py", "");
  py_source::testing::write_file(root / "t/__init__.py", "");
  for (int i = 0; i < tests; ++i) {
    py_source::testing::write_file(root / fmt::format("pkg/m{}.py", i), fmt::format("def f():\n    return {}\n", i));
    py_source::testing::write_file(root / fmt::format("t/m{}.py", i),
                            fmt::format("from pkg import m{0}\n\n\ndef t():\n    assert m{0}.f() == {0}\n", i));
  }
  py_source::testing::write_file(root / "t/slow.py", "def t():\n    pass\n");
}

// One node's Python session over the project, owned by its lock as the extension module
// keeps it, with the test modules imported (what collection does).
struct NodePy {
  NodePy(const fs::path& root, std::shared_ptr<const live::SessionConfig> config) {
    lpath::LogicalRootRegistry::init();
    workspace = std::make_unique<env::Workspace>(env::Workspace::create(root, env::CiMeta{}));
    py_source::PySessionConfig cfg;
    cfg.venv.dir = "/usr";
    cfg.venv.last_import_dirs = {root};
    cfg.venv.bin_exts = {"cpython-311-x86_64-linux-gnu.so", "abi3.so", "so"};
    cfg.pytest_root = root;
    loader = std::make_shared<py_source::testing::SnapshotLoader>();
    auto session = py_source::PySession::create(py_source::PySessionContext{
        live::SessionContext{"", {}, std::move(config), false, false}, std::move(cfg), loader, workspace.get()});
    for (const auto& e : fs::directory_iterator(root / "t"))
      if (e.path().extension() == ".py" && e.path().stem() != "__init__")
        (void)session->get_module_by_name({"t." + e.path().stem().string(), session->live->root_env, 0});
    std::tie(ref, lock) = py_source::PySessionRef::create(std::move(session));
  }

  std::unique_ptr<env::Workspace> workspace;
  std::shared_ptr<py_source::testing::SnapshotLoader> loader;
  std::unique_ptr<py_source::PySessionLock> lock;
  py_source::PySessionRef ref{nullptr};
};

VassalSettings fast_vassal(uint64_t per_node) {
  VassalSettings s;
  s.exit_grace = 500ms;
  s.kill_grace = 500ms;
  s.respawn_delay = 20ms;
  s.workers_per_node = per_node;
  return s;
}

VassalProcessFacts vassal_facts(uint64_t per_node, uint64_t node, bool threaded) {
  return {.threaded = threaded, .num_cores = 2, .workers_per_node = per_node, .node_index = node,
          .base = fast_vassal(per_node)};
}

// The engine's vassal process on a node whose workers may be threads of the scripted forker:
// they end with their work and are joined before the process ends, as the interpreter's
// threads would be.
class NodeVassalProcess final : public SessionVassalProcess {
 public:
  NodeVassalProcess(SessionAccess access, std::shared_ptr<tracer::CrashHandler> crash, VassalProcessFacts facts,
                    std::shared_ptr<testing::ScriptedForker> forker)
      : SessionVassalProcess(std::move(access), std::move(crash), std::move(facts)),
        forker_(std::move(forker)),
        pid_(::getpid()) {}
  [[noreturn]] void exit_process(int status) override {
    if (::getpid() == pid_) forker_->join_threads();
    SessionVassalProcess::exit_process(status);
  }

 private:
  std::shared_ptr<testing::ScriptedForker> forker_;
  pid_t pid_;
};

struct Plan {
  std::string scenario;
  uint64_t per_node = 2;
  bool threaded = false;  // the master's vassal on a thread, every node's workers on threads
};

int master_node(const Job& job, const Plan& plan) {
  env::RoleConfig role = job.role();
  const auto parallel = scheduler::ParallelConfig::from_parts(4, env::CiMeta::detect(), plan.per_node);
  const fs::path proj = job.dir / "proj";
  // Every worker incarnation leaves its pid and, in one log, why it was started.
  auto forker = std::make_shared<testing::ScriptedForker>([&job](const testing::ForkCall& call) {
    if (!call.worker_name) return;
    std::ofstream(job.dir / fmt::format("pid.{}", *call.worker_name)) << ::getpid() << "\n";
    const std::string line = fmt::format("FORK {} prev={}\n", *call.worker_name, call.prev_restart.value_or("-"));
    const int fd = ::open((job.dir / "forks.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  });
  auto hooks = std::make_shared<testing::ScriptedHooks>(testing::Scenario::parse(plan.scenario), forker);
  // As the extension module sets it up: the workers' children take it over after the fork.
  auto crash = std::make_shared<tracer::CrashHandler>();
  crash->register_signals({SIGTERM, SIGINT});
  std::optional<NodePy> py;
  std::shared_ptr<SessionMasterProcess> master_process;

  auto seams = node_seams<SessionTypes>(20s);
  seams.make_master = [&](SessionBuilder& b, BootstrapSeams<SessionTypes>::MasterParts parts,
                          std::shared_ptr<IForker> f, std::shared_ptr<SessionHooks> h) -> BootstrapSeams<SessionTypes>::Built {
    std::ofstream(job.dir / "job.id") << parts.job.id.to_string();
    MasterNewArgs a = master_new_args(b, std::move(parts), std::move(f), std::move(h));
    // The master settles its switches on a configuration of its own.
    py.emplace(proj, std::make_shared<live::SessionConfig>(*a.config));
    a.selection = std::make_unique<testing::FakeSelection>();
    a.project = env::ProjectConfig::create("");
    a.crash = std::make_shared<CrashTermination>(crash);
    a.job_ref = std::make_shared<std::string>();
    master_process = std::make_shared<SessionMasterProcess>(
        py->ref, crash,
        MasterProcessFacts{.project_dir = proj, .job_id = a.job.id,
                           .vassal = vassal_facts(plan.per_node, parallel.node_index, plan.threaded)});
    a.process = master_process;
    a.settings.threaded = plan.threaded;
    a.settings.own_vassal_bound = 30s;
    a.settings.drain_window = 300ms;
    a.settings.vassal_hello_limit = 20s;
    a.settings.own_vassal.graceful = 30s;
    return {py->ref, MasterSession::create_new(std::move(a))};
  };
  seams.make_vassal = [&](SessionBuilder& b, const scheduler::ParallelSession&,
                          std::shared_ptr<hub::ClientConnFactory> factory, std::unique_ptr<hub::ClientConn> conn,
                          SessionVassal::Init init, std::shared_ptr<IForker> f,
                          std::shared_ptr<SessionHooks> h) -> BootstrapSeams<SessionTypes>::Built {
    py.emplace(proj, std::make_shared<live::SessionConfig>(*b.py.live.config));
    auto process = std::make_shared<NodeVassalProcess>(
        py_session_access(py->ref), crash, vassal_facts(plan.per_node, parallel.node_index, plan.threaded), forker);
    SessionVassal::TypedSeams typed;
    typed.fill_collected = [process](SessionCollectedTestsMsg& msg) {
      CollectedGraph g = process->collected_graph();
      msg.pgraph = std::move(g.pgraph);
      msg.coverage_stats = std::move(g.stats);
    };
    typed.on_collect_errors = [process] { process->log_collection_stats(); };
    return {py->ref, std::make_unique<SessionVassal>(process, std::move(factory), std::move(conn), std::move(f),
                                                     std::move(h), std::move(init), false, std::move(typed))};
  };
  testing::DriverSeams<SessionTypes> driver;
  driver.build = [&](std::shared_ptr<IForker> f, std::shared_ptr<SessionHooks> h) {
    SessionBuilder bundle = node_bundle(role, parallel, 20000ms);
    return build<SessionTypes>(std::move(bundle), std::move(f), std::move(h), seams).second;
  };
  driver.wait_for_vassal = [&](TestSession& s) {
    // Threaded: pytest's collection runs in this process, and its outcome goes to the master.
    if (plan.threaded) {
      SessionCollectedTestsResult collected = testing::scenario_collection<SessionTypes>(hooks->scenario());
      master_process->vassal_seams().fill_collected(std::get<SessionCollectedTestsMsg>(collected.value));
      s.finish_collect(std::move(collected));
    }
    (void)dynamic_cast<MasterSession&>(s).wait_for_vassal();
  };
  const testing::DriveSummary summary = testing::drive_session<SessionTypes>(driver, hooks, forker);
  log::info("e2e", "role={} status={}", summary.role, summary.exit_status);
  std::ofstream(job.dir / "master.json") << summary.to_json();
  return summary.exit_status;
}

class MasterE2e : public JobTest {
 protected:
  static void SetUpTestSuite() {
    JobTest::SetUpTestSuite();
    (void)py_source::testing::interpreter_snapshot();  // once, inherited by every node
  }
  void SetUp() override {
    if (!forks_with_threads_supported()) GTEST_SKIP() << "forked children start threads and fork again";
  }
  // Under GCC's TSan a worker forked by a vassal that holds the tracer's threads can get a
  // dead thread's id and die with "dup thread with used id": the threaded case stands in.
  static bool forked_workers_skipped() {
#if defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
  }
  struct Outcome {
    std::vector<int> status;
    nlohmann::json master;
  };
  Job project_job(uint64_t nodes, int tests) {
    Job j = job(nodes);
    write_project(j.dir / "proj", tests);
    return j;
  }
  std::vector<pid_t> start(const Job& j, const Plan& plan, int attempt = 0) {
    std::vector<pid_t> pids;
    for (uint64_t n = 0; n < j.nodes; ++n) {
      pids.push_back(start_node(j, n, attempt, [&j, &plan] { return master_node(j, plan); }));
      // The other nodes join once node 0 holds the entry.
      if (n == 0)
        EXPECT_TRUE(wait_for_log(j.log(0, attempt), attempt == 0 ? "Announced as session master"
                                                                 : "Re-announcing master session"))
            << logs();
    }
    return pids;
  }
  // Waits for every node; checks that no process of any node is left.
  Outcome finish(const Job& j, const std::vector<pid_t>& pids) {
    Outcome out;
    for (pid_t p : pids) out.status.push_back(wait_node(p, 90000ms));
    for (pid_t p : pids) expect_session_empty(p);
    if (fs::exists(j.dir / "master.json")) out.master = nlohmann::json::parse(read_text(j.dir / "master.json"));
    return out;
  }
  Outcome run(const Job& j, const Plan& plan, const std::function<void()>& during = {}) {
    const std::vector<pid_t> pids = start(j, plan);
    if (during) during();
    return finish(j, pids);
  }
  static void expect_session_empty(pid_t sid) {
    const auto t0 = Clock::now();
    while (!session_members(sid).empty() && Clock::now() - t0 < 10s) std::this_thread::sleep_for(20ms);
    EXPECT_THAT(session_members(sid), ::testing::IsEmpty()) << "processes left in node session " << sid;
  }
  static bool wait_for_log(const fs::path& p, std::string_view text) {
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      if (read_text(p).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // What a node wrote: its log, then (once the tracer took the log over) its standard error.
  static std::string node_text(const Job& j, uint64_t node, int attempt = 0) {
    return read_text(j.log(node, attempt)) +
           read_text(fs::path(j.log(node, attempt)).replace_extension(".err.log"));
  }
  // Each test's report reached handle_finished exactly once.
  void expect_each_once(const Outcome& out, size_t tests) {
    ASSERT_TRUE(out.master.contains("reports")) << logs();
    std::map<std::string, int> seen;
    for (const auto& r : out.master["reports"]) seen[r.get<std::string>()]++;
    EXPECT_EQ(seen.size(), tests) << logs();
    for (const auto& [r, n] : seen) EXPECT_EQ(n, 1) << r;
  }
  // The job's row as the master left it in the stand-in's database.
  db::JobStatus stored_row(const Job& j) {
    const Uuid id = Uuid::parse(read_text(j.dir / "job.id"));
    const env::RoleConfig role = j.role();
    const auto client = api::ChClientSync::create(role);
    return client.block_on([&] {
      return client.inner().query("SELECT * FROM job_status FINAL WHERE id = ?").bind(id).fetch_one<db::JobStatus>();
    });
  }
  // Whether the job's program graph was saved as a baseline in the key-value service.
  bool baseline_stored(const Job& j) {
    const Uuid id = Uuid::parse(read_text(j.dir / "job.id"));
    auto kv = kv::connect(j.role());
    bool seen = false;
    kv->get(kv::EntryKind::PGraph, {id.bytes().data(), id.bytes().size()},
            [&](const kv::Entry& e) { seen = !e.value.empty(); });
    return seen;
  }
};

std::string tests_json(int n, std::string_view body, std::string_view extra = "") {
  std::string tests, collect;
  for (int i = 0; i < n; ++i) {
    tests += fmt::format(R"({}"t/m{}.py::t": {})", i ? ", " : "", i, body);
    collect += fmt::format(R"({}"t/m{}.py::t")", i ? ", " : "", i);
  }
  if (!extra.empty()) {
    tests += fmt::format(", {}", extra);
    collect += R"(, "t/slow.py::t")";
  }
  return fmt::format(R"({{"tests": {{{}}}, "collect": [{}]}})", tests, collect);
}

constexpr std::string_view kPassed = R"({"outcome": "passed", "result": 1, "sleep_ms": 30})";

// Two nodes, forked workers, 2 and 4 of them: every result once, the row OK with every test
// counted, the baseline saved, the announcement finished, the report printed.
TEST_F(MasterE2e, TwoNodesRunEveryTestOnce) {
  if (forked_workers_skipped()) GTEST_SKIP() << "forked workers of a vassal holding the tracer's threads";
  // The save and the report are INFO lines: a node's console shows them when the run debugs.
  ::setenv("VORN_DEBUG", "1", 1);
  struct Unset {
    ~Unset() { ::unsetenv("VORN_DEBUG"); }
  } unset;
  for (uint64_t per_node : {1u, 2u}) {
    SCOPED_TRACE(per_node);
    const Job j = project_job(2, 10);
    const Outcome out = run(j, Plan{tests_json(10, kPassed), per_node});
    EXPECT_EQ(out.status, (std::vector<int>{0, 0})) << logs();
    expect_each_once(out, 10);
    const std::string master_log = node_text(j, 0);
    EXPECT_THAT(master_log, HasSubstr("*** MASTER: this is node 1/2"));
    EXPECT_THAT(master_log, HasSubstr("Baseline saved"));
    EXPECT_THAT(master_log, HasSubstr("=== VORN: No baseline, no test run report ==="));
    const db::JobStatus row = stored_row(j);
    EXPECT_EQ(row.result, static_cast<uint8_t>(pgraph::SpanResult::Ok)) << logs();
    EXPECT_EQ(row.num_ok, 10u);
    EXPECT_EQ(row.num_failures, 0u);
    EXPECT_TRUE(baseline_stored(j)) << logs();
    for (const auto& e : fs::directory_iterator(j.dir)) fs::remove_all(e.path());
  }
}

// Threaded mode: the master's vassal on a thread, every node's workers on threads (the
// case that also runs under TSan).
TEST_F(MasterE2e, ThreadedMasterNode) {
  const Job j = project_job(2, 8);
  const Outcome out = run(j, Plan{tests_json(8, kPassed), 2, true});
  EXPECT_EQ(out.status, (std::vector<int>{0, 0})) << logs();
  expect_each_once(out, 8);
  EXPECT_THAT(node_text(j, 0), HasSubstr("threaded=true"));
  EXPECT_EQ(stored_row(j).num_ok, 8u);
}

// A failed test: the job and its row fail, no baseline is withheld for it (every test ran).
TEST_F(MasterE2e, FailedTestMakesTheJobFail) {
  if (forked_workers_skipped()) GTEST_SKIP() << "forked workers of a vassal holding the tracer's threads";
  const Job j = project_job(2, 5);
  std::string scenario = tests_json(5, R"({"outcome": "passed", "result": 1})");
  const std::string passed3 = R"("t/m3.py::t": {"outcome": "passed", "result": 1})";
  scenario.replace(scenario.find(passed3), passed3.size(), R"("t/m3.py::t": {"outcome": "failed", "result": 2})");
  const Outcome out = run(j, Plan{scenario, 2});
  EXPECT_EQ(out.status[0], 1) << logs();
  expect_each_once(out, 5);
  const db::JobStatus row = stored_row(j);
  EXPECT_EQ(row.result, static_cast<uint8_t>(pgraph::SpanResult::Failed)) << logs();
  EXPECT_EQ(row.num_failures, 1u);
  EXPECT_EQ(row.num_ok, 4u);
}

std::string slow_test(const fs::path& pid_file, int sleep_ms) {
  return fmt::format(R"("t/slow.py::t": {{"outcome": "passed", "result": 1, "sleep_ms": {}, "pid_file": "{}"}})",
                     sleep_ms, pid_file.string());
}

// kill -9 of a worker mid-test: the real scheduler hands the test out again; the respawn
// carries the signal.
TEST_F(MasterE2e, KilledWorkerMidTest) {
  if (forked_workers_skipped()) GTEST_SKIP() << "forked workers of a vassal holding the tracer's threads";
  const Job j = project_job(2, 6);
  const fs::path pid_file = j.dir / "slow.pid";
  const Plan plan{tests_json(6, kPassed, slow_test(pid_file, 1500)), 2};
  bool killed = false;
  const Outcome out = run(j, plan, [&] {
    ASSERT_TRUE(wait_for_file(pid_file)) << logs();
    const pid_t victim = std::stoi(read_text(pid_file));
    fs::remove(pid_file);
    killed = ::kill(victim, SIGKILL) == 0;
  });
  ASSERT_TRUE(killed);
  EXPECT_EQ(out.status, (std::vector<int>{0, 0})) << logs();
  expect_each_once(out, 7);
  EXPECT_TRUE(wait_for_file(pid_file)) << "the test ran again";
  EXPECT_THAT(read_text(j.dir / "forks.log"), HasSubstr("prev=UncaughtSignal(9)")) << logs();
}

// kill -9 of the master's whole tree mid-run: its processes are gone at once, the other node
// exits 1; the CI's rerun of both nodes re-announces the master and completes the job.
TEST_F(MasterE2e, KilledMasterThenARerunMasterCompletes) {
  if (forked_workers_skipped()) GTEST_SKIP() << "forked workers of a vassal holding the tracer's threads";
  const Job j = project_job(2, 4);
  const fs::path pid_file = j.dir / "slow.pid";
  {
    const std::vector<pid_t> pids = start(j, Plan{tests_json(4, kPassed, slow_test(pid_file, 60000)), 1});
    ASSERT_TRUE(wait_for_file(pid_file)) << logs();
    ASSERT_EQ(::kill(-pids[0], SIGKILL), 0);
    int st = 0;
    ::waitpid(pids[0], &st, 0);
    expect_session_empty(pids[0]);
    EXPECT_EQ(wait_node(pids[1], 60000ms), 1) << logs();
    expect_session_empty(pids[1]);
  }
  fs::remove(j.dir / "master.json");
  const std::vector<pid_t> rerun = start(j, Plan{tests_json(4, kPassed, slow_test(pid_file, 30)), 1}, 1);
  const Outcome out = finish(j, rerun);
  EXPECT_EQ(out.status, (std::vector<int>{0, 0})) << logs();
  expect_each_once(out, 5);
  EXPECT_THAT(node_text(j, 0, 1), HasSubstr("Re-announcing master session at"));
  EXPECT_EQ(stored_row(j).num_ok, 5u);
}

}  // namespace master_e2e_test
}  // namespace
}  // namespace vorn::run
