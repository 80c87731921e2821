// The vassal: its link states and back-off on a hand-set clock, and whole runs in a forked
// vassal process whose real forked workers (scripted hooks) talk to a scripted master on the
// loopback transport.
#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "base/msg_codec.h"
#include "hub/bg_client.h"
#include "hub/direct/direct_socket.h"
#include "hub/tests/test_util.h"
#include "graph_fixture.h"
#include "infra/resource_monitor.h"
#include "live/coverage_syncer.h"
#include "locked_session.h"
#include "log_capture.h"
#include "process_fakes.h"
#include "run/coverage_msg.h"
#include "run/testing/scripted_forker.h"
#include "run/testing/orch_driver.h"
#include "run/testing/scripted_hooks.h"
#include "run/testing/stand_in_types.h"
#include "run/global_coverage.h"
#include "run/vassal.h"
#include "run/vassal_process.h"
#include "tracer/crash_handler.h"
#include "tracer/tracer.h"

namespace vorn::run {
namespace {
// Its own namespace: the test programs are also built as unity batches.
namespace vassal_test {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using Kind = WorkerLinkState::Kind;
using testing::StandInTypes;
using testing::ChildWorkerProcess;
using testing::FakeVassalProcess;
using TestVassal = Vassal<StandInTypes>;
namespace fs = std::filesystem;

// A master connection that never says anything.
class SilentConn final : public hub::ClientConn {
 public:
  void send(hub::Bytes m, bool) override { sent.push_back(std::move(m)); }
  hub::ReadResult read(std::optional<nanoseconds>) override { return hub::ReadResult::timeout(); }
  void shutdown() override {}
  std::vector<hub::Bytes> sent;
};

VassalSettings fast_settings() {
  VassalSettings s;
  s.exit_grace = 300ms;
  s.kill_grace = 300ms;
  s.respawn_delay = 20ms;
  s.drain_interval = 100ms;
  s.min_uptime_for_voluntary_restart = 0ns;
  return s;
}

// A vassal that only keeps links (no master, no forks): the loop's decisions on a set clock.
struct Bench {
  explicit Bench(VassalSettings s = fast_settings(), WorkerRange range = {0, 0}, bool threaded = true) {
    s.threaded = threaded;  // threaded: no memory limit, no process to touch
    auto proc = std::make_shared<FakeVassalProcess>(s);
    auto conn = std::make_unique<SilentConn>();
    master = conn.get();
    v = std::make_unique<TestVassal>(proc, nullptr, std::move(conn), nullptr, nullptr,
                                     TestVassal::Init{range, {}, {}, false}, true);
  }
  VassalWorkerLink& add(uint64_t n, VassalInstant spawned) {
    VassalWorkerLink l;
    l.worker_num = n;
    l.spawned_at = spawned;
    return v->links_mut().emplace(n, std::move(l)).first->second;
  }
  std::unique_ptr<TestVassal> v;
  SilentConn* master = nullptr;
};

TEST(VassalBackoff, QuickFailureDelays) {
  VassalSettings s;
  const std::vector<nanoseconds> want = {100ms, 1s, 2s, 4s, 8s, 16s, 16s, 16s, 16s};
  for (uint32_t n = 1; n <= want.size(); ++n) EXPECT_EQ(quick_failure_delay(n, s), want[n - 1]) << n;
  EXPECT_EQ(quick_failure_delay(40, s), 16s) << "the factor saturates";
  EXPECT_EQ(quick_failure_delay(UINT32_MAX, s), 16s);
  s.respawn_delay = 3s;  // above the floor: doubling starts from it
  EXPECT_EQ(quick_failure_delay(2, s), 3s);
  EXPECT_EQ(quick_failure_delay(3, s), 6s);
}

TEST(VassalLink, DeathsOnASetClock) {
  VassalSettings s;  // the real values: 100 ms, 1 s … 16 s, ten quick failures
  Bench b(s);
  VassalInstant t{};
  t += 1h;
  auto& l = b.add(1, t);
  std::vector<nanoseconds> delays;
  for (int i = 0; i < 10; ++i) {
    l.state = WorkerLinkState{};
    l.spawned_at = t;
    t += 1s;  // inside the 10 s window
    b.v->handle_dead_worker(1, "died", t);
    if (l.state.kind != Kind::RespawnAt) break;
    delays.push_back(l.state.deadline - t);
  }
  EXPECT_EQ(delays, (std::vector<nanoseconds>{100ms, 1s, 2s, 4s, 8s, 16s, 16s, 16s, 16s}));
  EXPECT_EQ(l.state.kind, Kind::Gone) << "the tenth quick death gives up";
  EXPECT_EQ(l.quick_failures, 10u);

  // A death after the window resets the count; the next quick one waits 100 ms again.
  auto& m = b.add(2, t);
  m.quick_failures = 5;
  t += 11s;
  b.v->handle_dead_worker(2, "died", t);
  EXPECT_EQ(m.quick_failures, 0u);
  EXPECT_EQ(m.state.deadline - t, 100ms);
  m.state = WorkerLinkState{};
  m.spawned_at = t;
  t += 2s;
  b.v->handle_dead_worker(2, "died", t);
  EXPECT_EQ(m.state.deadline - t, 100ms);

  // A voluntary recycle respawns at once and keeps the count.
  auto& r = b.add(3, t);
  r.quick_failures = 4;
  r.last_restart = db::RestartEvent{db::restart::MemoryRecycleRequest{}, 0, 0};
  b.v->handle_dead_worker(3, "died", t + 1ms);
  EXPECT_EQ(r.state.kind, Kind::RespawnAt);
  EXPECT_EQ(r.state.deadline, t + 1ms);
  EXPECT_EQ(r.quick_failures, 4u);
}

TEST(VassalLink, DeathOfAClosingLinkIsGone) {
  Bench b;
  const VassalInstant t = VassalClock::now();
  for (Kind k : {Kind::Finishing, Kind::Terminating, Kind::Killing, Kind::Gone}) {
    auto& l = b.add(7, t);
    l.state = WorkerLinkState::at(k, t);
    b.v->handle_dead_worker(7, "died", t);
    EXPECT_EQ(l.state.kind, Kind::Gone) << link_state_name(k);
    b.v->links_mut().erase(7);
  }
}

TEST(VassalLink, CloseWorkers) {
  Bench b;
  const VassalInstant t = VassalClock::now();
  const std::vector<std::pair<Kind, Kind>> table = {
      {Kind::Running, Kind::Finishing},       {Kind::RunningTest, Kind::Finishing},
      {Kind::RestartPending, Kind::Terminating}, {Kind::RespawnAt, Kind::Gone},
      {Kind::Finishing, Kind::Finishing},     {Kind::Terminating, Kind::Terminating},
      {Kind::Killing, Kind::Killing},         {Kind::Gone, Kind::Gone},
  };
  for (size_t i = 0; i < table.size(); ++i) b.add(i + 1, t).state = WorkerLinkState::at(table[i].first, t);
  b.v->close_workers(t);
  for (size_t i = 0; i < table.size(); ++i)
    EXPECT_EQ(b.v->links().at(i + 1).state.kind, table[i].second) << link_state_name(table[i].first);
}

TEST(VassalLink, WorkerMessages) {
  Bench b;
  const VassalInstant t = VassalClock::now();
  auto& l = b.add(1, t);
  b.v->handle_worker_msg(1, w2v::TestStarted{{5, std::nullopt}, "t.py::a", 3s}, t);
  EXPECT_EQ(l.state.kind, Kind::RunningTest);
  EXPECT_EQ(l.state.deadline, t + 3s);
  EXPECT_EQ(l.state.test_name, "t.py::a");
  b.v->handle_worker_msg(1, w2v::TestStarted{{}, "", std::nullopt}, t);
  EXPECT_EQ(l.state.kind, Kind::Running);
  EXPECT_TRUE(l.state.test_name.empty());
  db::RestartEvent ev{db::restart::VoluntaryUptimeRecycle{}, 1, 2};
  b.v->handle_worker_msg(1, w2v::Restarting{ev}, t);
  EXPECT_EQ(l.last_restart, ev);
  b.v->handle_worker_msg(1, w2v::Crashed{}, t);
  EXPECT_EQ(l.state.kind, Kind::RestartPending);
  ASSERT_TRUE(l.last_restart);
  EXPECT_EQ(l.last_restart->reason, db::RestartReason(db::restart::ReportedSignal{0}));
}

TEST(VassalLink, ThreadedEndsAndTimeouts) {
  Bench b;
  const VassalInstant t = VassalClock::now();
  auto& l = b.add(1, t);
  EXPECT_FALSE(l.pid) << "a thread has no pid: nothing ever signals it";
  l.signal_worker(SIGKILL);  // no-op, we are still here
  // A normal end ends the link.
  b.v->handle_worker_msg(1, w2v::Exiting{"no more work"}, t);
  EXPECT_EQ(l.state.kind, Kind::Gone);
  // An error end is a death: respawned after the quick-failure delay.
  auto& e = b.add(2, t);
  b.v->handle_worker_msg(2, w2v::Exiting{"error: Cannot connect worker to master"}, t + 1ms);
  EXPECT_EQ(e.state.kind, Kind::RespawnAt);
  EXPECT_EQ(e.quick_failures, 1u);
  // A time-out: the synthetic result goes out, the thread's link keeps running.
  auto& r = b.add(3, t);
  b.v->handle_worker_msg(3, w2v::TestStarted{{9, std::nullopt}, "t.py::slow", 1s}, t);
  b.v->links_mut().at(3).state.deadline = t - 1ms;
  (void)b.v->pass(t);
  EXPECT_EQ(r.state.kind, Kind::Running);
  ASSERT_EQ(b.master->sent.size(), 1u);
  // A late Terminating thread is logged and Gone, not fatal.
  r.state = WorkerLinkState::at(Kind::Terminating, t - 1ms);
  testing::LogCapture logs;
  (void)b.v->pass(t);
  EXPECT_EQ(r.state.kind, Kind::Gone);
  const auto lines = logs.take();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ERROR Worker thread didnt exit on time: #3"), lines.end());
}

TEST(VassalLink, SendTimeoutSpan) {
  WorkerLinkState s = WorkerLinkState::at(Kind::RunningTest, {});
  s.task_id = {42, 7};
  s.test_name = "t.py::slow";
  s.timeout = 120s;
  const UtcTime wall = UtcTime(std::chrono::seconds(1'700'000'000));
  const auto msg = VassalWorkerLink::timeout_result(s, "vassal", 125s, wall);
  EXPECT_EQ(msg.task_id, (scheduler::TaskId{42, 7}));
  EXPECT_FALSE(msg.request_work);
  EXPECT_EQ(msg.span.type, "test");
  EXPECT_EQ(msg.span.name, "t.py::slow");
  EXPECT_EQ(msg.span.id, 42u);
  EXPECT_EQ(msg.span.result, span_result::kTimeout);
  EXPECT_EQ(msg.span.elapsed, 125'000'000'000u);
  EXPECT_EQ(msg.span.end_time - msg.span.start_time, 125s);
  EXPECT_EQ(msg.span.error, "Test timeout after 125s, reported by vassal");
  // A retry of a test whose worker a signal from outside killed says so.
  EXPECT_EQ(VassalWorkerLink::timeout_result(s, "vassal", 60s, wall, "SIGKILL").span.error,
            "Test timeout after 60s, reported by vassal; an earlier attempt's worker was killed by SIGKILL from outside");
  EXPECT_EQ(msg.payload, encode_worker_finished(WorkerFinishedMsg(
                             wfin::Test{std::nullopt, encode_msg(CoverageMsg(cov::Empty{})), {},
                                        static_cast<uint32_t>(::getpid())})));

  // On the link: elapsed is counted from the deadline, the name is taken out, the master gets
  // Vassal2SchedMsg TaskFinished for the worker.
  VassalWorkerLink l;
  l.worker_num = 3;
  const VassalInstant now = VassalClock::now();
  l.state = s;
  l.state.deadline = now - 5s;  // started 125 s ago
  SilentConn master;
  l.send_timeout(master, "worker exit", now, wall);
  EXPECT_TRUE(l.state.test_name.empty());
  ASSERT_EQ(master.sent.size(), 1u);
  const auto got = decode_msg<testing::Vassal2SchedMsg>(master.sent[0].span());
  const auto& fin = std::get<VassalTaskFinished>(got);
  EXPECT_EQ(fin.worker, 3u);
  EXPECT_EQ(fin.msg.span.error, "Test timeout after 125s, reported by worker exit");
}

TEST(VassalCrash, NotifyOnceAndNotInATestsFork) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    set_worker_crash_statics(sv[1]);
    // A child the test forks: its crash is not the worker's.
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      notify_vassal_crash(SIGSEGV, nullptr, nullptr);
      ::_exit(worker_vassal_fd_for_test() == sv[1] ? 0 : 1);
    }
    int st = 0;
    ::waitpid(grandchild, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) ::_exit(2);
    notify_vassal_crash(SIGSEGV, nullptr, nullptr);
    notify_vassal_crash(SIGSEGV, nullptr, nullptr);
    ::_exit(worker_vassal_fd_for_test() == -1 ? 0 : 3);
  }
  ::close(sv[1]);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);
  std::vector<uint8_t> buf;
  while (recv_more(sv[0], buf) == RecvMore::DataRead) {
  }
  EXPECT_EQ(buf, encode_frame(Worker2VassalMsg(w2v::Crashed{}))) << "one crash frame, written once";
  ::close(sv[0]);
}

// ---- whole runs: a forked vassal, forked workers, a scripted master ----

struct Fixture {
  fs::path root;
  Fixture() {
    char tmpl[] = "/tmp/vorn_vassal_test_XXXXXX";
    root = ::mkdtemp(tmpl);
  }
  ~Fixture() { fs::remove_all(root); }
  // A control group "job" with the given limit and current use; a machine of 64 GB.
  infra::SysRoots cgroup(uint64_t max, uint64_t current) const { return testing::fake_cgroup(root, max, current); }
  void set_current(uint64_t v) const { testing::set_fake_cgroup_current(root, v); }
  fs::path log_file() const { return root / "vassal.log"; }
};

struct RunPlan {
  std::string scenario;
  std::vector<std::string> tests;  // handed out one per work request, in order
  std::map<std::string, nanoseconds> timeouts;
  WorkerRange range{0, 1};
  VassalSettings settings = fast_settings();
  bool collect_error = false;
  bool already_closed = false;
  bool drop_vassal_after_collect = false;  // the master goes away without Close
  std::set<std::string> resend;            // tests handed out again after their worker vanished
  std::map<std::string, uint64_t> pinned;  // tests only this worker gets
  bool sentinel = false;                   // a child of the vassal's own, to be left alone
  // Run the vassal as the first process of a PID namespace of its own, beside two sleeping
  // sentinels (one in the vassal's group, one in a group of its own) that must survive.
  bool pid_namespace = false;
  // SIGTERM to the vassal once a test runs.
  bool terminate_vassal = false;
  // The vassal on the engine's process (live session, tracer, crash handler) instead of the
  // stand-in.
  bool engine_process = false;
  std::function<void(pid_t vassal)> on_collected;
  std::function<void(pid_t vassal)> on_started;
};

struct RunOutcome {
  int vassal_status = -1;  // exit status, or 128 + signal
  std::vector<testing::Vassal2SchedMsg> from_vassal;
  std::map<uint64_t, int> worker_hellos;
  std::vector<scheduler::w2s::TaskFinished> worker_results;
  std::vector<std::string> worker_msgs;  // kinds, in order
  std::vector<std::string> log;
  std::vector<std::string> with_prefix(std::string_view prefix) const {
    std::vector<std::string> r;
    for (const auto& l : log)
      if (l.rfind(prefix, 0) == 0) r.push_back(l);
    return r;
  }
  bool has_log(std::string_view needle) const {
    for (const auto& l : log)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
};

scheduler::WorkerTask item(const std::string& name, uint64_t id, nanoseconds timeout) {
  scheduler::WorkerTask t;
  t.kind = scheduler::WorkerTaskKind::Test;
  t.name = name;
  t.task_id = {id, std::nullopt};
  t.timeout = timeout;
  t.select.n_baselines = 1;
  return t;
}

std::atomic<bool>* g_terminated = nullptr;

// ThreadSanitizer (GCC 12) keeps the threads that ran at a fork in the child's thread
// registry under their pthread_t, and glibc hands the child's first new threads exactly
// their stacks (they head its stack cache), so a worker's thread gets the pthread_t of the
// vassal's master-connection thread and its join dies in the sanitizer ("dup thread with
// used id", exit 66) — in the restart path before the worker's Restarting note. The worker
// child parks one thread per thread of the vassal first; they take those stacks and never
// end. (Only here: in a child that starts no thread of its own a new thread can hang in the
// sanitizer after a multi-threaded fork.)
void park_inherited_stacks() {
#if defined(__SANITIZE_THREAD__)
  size_t others = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/task", ::getppid()), ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++others;
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);  // signals for the worker reach its own threads
  for (size_t i = 1; i < others; ++i) {
    pthread_t t;
    (void)::pthread_create(
        &t, nullptr,
        [](void*) -> void* {
          for (;;) ::pause();
        },
        nullptr);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
#endif
}

// The engine's vassal process; the test's last words are written before it ends (only by
// the vassal itself, not by a worker child ending through it).
class EngineVassalProcess final : public SessionVassalProcess {
 public:
  using SessionVassalProcess::SessionVassalProcess;
  [[noreturn]] void exit_process(int status) override {
    if (before_exit && ::getpid() == vassal_pid_) before_exit(status);
    SessionVassalProcess::exit_process(status);
  }
  std::function<void(int)> before_exit;

 private:
  pid_t vassal_pid_ = ::getpid();
};

// What the engine's vassal stands on in a forked test vassal: a live session whose graph
// holds a few modules, coverage statistics on, the tracer without console capture, the
// crash handler as the session bootstrap registers it.
struct EngineParts {
  static live::RunConfig run_settings() {
    live::RunConfig run;
    run.duration_c = 1h;  // workers do not recycle after a batch
    return run;
  }
  testing::LockedSession session{run_settings()};
  GlobalCoverage coverage;
  std::shared_ptr<tracer::CrashHandler> crash = std::make_shared<tracer::CrashHandler>();
  EngineParts() {
    live::testing::fill_graph(session.lang.inner().pgraph, 2);
    coverage.install_stats(true);
    session.lang.inner().coverage = &coverage;
    tracer::TracerConfig config;
    config.capture_console = false;
    tracer::Tracer::instance().set_config(config, false);
    crash->register_signals({SIGTERM, SIGINT, SIGILL, SIGABRT, SIGBUS, SIGSEGV});
  }
};

[[noreturn]] void vassal_main(const RunPlan& plan, const std::string& addr, const Fixture& fx) {
  // Before the capture: the tracer may set its own log sink when it is created.
  std::unique_ptr<EngineParts> engine_parts;
  if (plan.engine_process) engine_parts = std::make_unique<EngineParts>();
  auto logs = std::make_shared<testing::LogCapture>();
  log::set_min_level(log::Level::Debug);
  int code = 90;
  try {
    auto factory = std::make_shared<hub::DirectSocketFactory>(hub::DirectSocketFactory::create(addr));
    auto [conn, init] = TestVassal::connect(*factory, 0, 20s);
    auto fake = std::make_shared<FakeVassalProcess>(plan.settings);
    std::shared_ptr<VassalProcess> proc = fake;
    std::function<void(int)>* before_exit = &fake->before_exit;
    TestVassal::TypedSeams typed;
    if (engine_parts) {
      VassalProcessFacts facts;
      facts.threaded = plan.settings.threaded;
      facts.workers_per_node = plan.settings.workers_per_node;
      facts.base = plan.settings;
      auto engine = std::make_shared<EngineVassalProcess>(engine_parts->session.access(), engine_parts->crash, facts);
      proc = engine;
      before_exit = &engine->before_exit;
      typed.fill_collected = [engine](testing::CollectedTestsMsg& m) {
        CollectedGraph g = engine->collected_graph();
        m.pgraph = std::move(g.pgraph);
        m.coverage_stats.reset();
        if (g.stats) m.coverage_stats = StandInTypes::CoverageStatsReport{g.stats->label, g.stats->flushes};
      };
      typed.on_collect_errors = [engine] { engine->log_collection_stats(); };
    }
    pid_t sentinel = 0;
    if (plan.sentinel) {
      sentinel = ::fork();
      if (sentinel == 0) ::_exit(42);
    }
    std::vector<pid_t> sleepers;
    if (plan.pid_namespace) {
      for (int i = 0; i < 2; ++i) {
        const pid_t p = ::fork();
        if (p == 0) {
          if (i == 1) ::setpgid(0, 0);
          for (;;) ::pause();
        }
        sleepers.push_back(p);
      }
    }
    g_terminated = &fake->terminated;
    if (plan.terminate_vassal && !engine_parts) {
      struct sigaction sa {};
      sa.sa_handler = [](int) { g_terminated->store(true); };
      ::sigaction(SIGTERM, &sa, nullptr);
    }
    const std::string log_path = fx.log_file().string();
    // The engine's forker gives each worker child its own tracer identity.
    const bool engine = engine_parts != nullptr;
    testing::ScriptedForker::ChildSetup child_setup = [engine](const testing::ForkCall& call) {
      park_inherited_stacks();
      if (engine)
        tracer::Tracer::instance().setup_post_fork(call.process_label, call.worker_name, call.process_kind,
                                                   std::nullopt, {});
    };
    auto forker = std::make_shared<testing::ScriptedForker>(child_setup);
    *before_exit = [logs, log_path, sentinel, sleepers, forker](int) {
      // Worker threads outlive the loop only until their test ends.
      forker->join_threads();
      auto lines = logs->take();
      if (sentinel > 0) {
        int st = 0;
        const bool ours = ::waitpid(sentinel, &st, 0) == sentinel && WIFEXITED(st) && WEXITSTATUS(st) == 42;
        lines.push_back(ours ? "SENTINEL intact" : "SENTINEL stolen");
      }
      for (pid_t p : sleepers) {
        int st = 0;
        lines.push_back(::waitpid(p, &st, WNOHANG) == 0 ? "SLEEPER alive" : "SLEEPER dead");
        ::kill(p, SIGKILL);
      }
      lines.push_back(fmt::format("PID {}", ::getpid()));
      for (const auto& f : forker->calls())
        lines.push_back(fmt::format("FORK {} {}", f.process_label, f.prev_restart.value_or("-")));
      std::ofstream out(log_path);
      for (const auto& l : lines) out << l << "\n";
    };
    auto hooks = std::make_shared<testing::ScriptedHooks>(testing::Scenario::parse(plan.scenario), forker);
    std::unique_ptr<testing::TestSession> v =
        std::make_unique<TestVassal>(proc, factory, std::move(conn), forker, hooks, std::move(init), true, typed);
    v->load();
    std::vector<std::string> errors;
    if (plan.collect_error) errors.push_back("boom in conftest");
    v->finish_collect(testing::scenario_collection<StandInTypes>(hooks->scenario(), errors));
    v->run();
    testing::TestSession* raw = v.get();
    code = raw->get_exit_status(std::move(v), std::nullopt);
    proc->exit_process(code);
  } catch (const std::exception& e) {
    std::ofstream(fx.log_file()) << "vassal failed: " << e.what() << "\n";
  }
  ::_exit(code);
}

std::string w2s_kind(const scheduler::Worker2SchedMsg& m) {
  static const char* names[] = {"started", "finished", "request", "init_failed", "batch", "recycling", "ext"};
  return names[m.index()];
}

RunOutcome run_job(RunPlan plan) {
  Fixture fx;
  uint16_t port = 0;
  hub::DirectSocketHub hub(hub::test::listen_loopback(port));
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const pid_t vassal = ::fork();
  if (vassal == 0) {
    if (!plan.pid_namespace) vassal_main(plan, addr, fx);
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(77);
    const pid_t init = ::fork();
    if (init == 0) vassal_main(plan, addr, fx);
    int st = 0;
    while (::waitpid(init, &st, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
  }
  bool terminate_sent = false;
  if (plan.on_started) plan.on_started(vassal);

  RunOutcome out;
  std::deque<std::string> queue(plan.tests.begin(), plan.tests.end());
  std::map<std::string, uint64_t> ids;
  uint64_t next_id = 1;
  std::map<uint64_t, Uuid> workers;           // connected worker → its process
  std::map<uint64_t, std::string> running;    // worker → test handed out and not finished
  std::optional<Uuid> vassal_process;
  bool closed = false;
  bool collected = false;
  auto close_all = [&] {
    if (closed) return;
    closed = true;
    if (vassal_process)
      hub.send(hub::ClientKey::vassal(0), *vassal_process,
               encode_msg(testing::Sched2VassalMsg(BasicClose<StandInTypes>{{1, {}}})));
    for (const auto& [w, p] : workers) hub.close_client(hub::ClientKey::worker(w), p);
  };
  std::set<uint64_t> waiting;  // workers that asked for work
  // Hands out work to waiting workers once the node's collection is in; closes the job when
  // nothing is left to run.
  auto serve = [&] {
    if (closed || !collected) return;
    for (auto wit = waiting.begin(); wit != waiting.end();) {
      const uint64_t w = *wit;
      auto qit = std::find_if(queue.begin(), queue.end(), [&](const std::string& n) {
        auto p = plan.pinned.find(n);
        return p == plan.pinned.end() || p->second == w;
      });
      if (qit == queue.end()) {
        ++wit;
        continue;
      }
      wit = waiting.erase(wit);
      const std::string name = *qit;
      queue.erase(qit);
      if (!ids.count(name)) ids[name] = next_id++;
      running[w] = name;
      const auto t = plan.timeouts.count(name) ? plan.timeouts.at(name) : 0ns;
      hub.send(hub::ClientKey::worker(w), workers[w],
               encode_msg(scheduler::Sched2WorkerMsg(
                   scheduler::s2w::AssignWork{scheduler::QueueId::Regular, {item(name, ids[name], t)}})));
    }
    if (queue.empty() && running.empty() && !plan.drop_vassal_after_collect &&
        (!waiting.empty() || (workers.empty() && plan.resend.empty())))
      close_all();
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(vassal, &status, WNOHANG) == vassal) {
      out.vassal_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    for (auto& e : hub.poll(20ms, {})) {
      if (e.kind == hub::PollEvent::Kind::Hello) {
        if (e.hello.key.kind == hub::ClientKey::Kind::Vassal) {
          vassal_process = e.hello.process_uuid;
          hub.send(e.hello.key, e.hello.process_uuid,
                   encode_msg(testing::VassalInit{plan.range, {}, {}, plan.already_closed}));
        } else {
          ++out.worker_hellos[e.hello.key.num];
          workers[e.hello.key.num] = e.hello.process_uuid;
          hub.send(e.hello.key, e.hello.process_uuid, encode_msg(closed));
        }
      } else if (e.kind == hub::PollEvent::Kind::Message && e.key.kind == hub::ClientKey::Kind::Vassal) {
        out.from_vassal.push_back(decode_msg<testing::Vassal2SchedMsg>(e.data.span()));
        if (out.from_vassal.back().index() == 0) {
          collected = true;
          if (plan.on_collected) plan.on_collected(vassal);
          if (plan.drop_vassal_after_collect) hub.close_client(hub::ClientKey::vassal(0), *vassal_process);
        } else {
          running.erase(std::get<VassalTaskFinished>(out.from_vassal.back()).worker);
        }
        serve();
      } else if (e.kind == hub::PollEvent::Kind::Message) {
        const uint64_t w = e.key.num;
        auto msg = scheduler::decode_worker2sched(e.data.span());
        out.worker_msgs.push_back(w2s_kind(msg));
        if (plan.terminate_vassal && !terminate_sent && std::holds_alternative<scheduler::w2s::TaskStarted>(msg)) {
          terminate_sent = true;
          ::kill(vassal, SIGTERM);
        }
        if (auto* fin = std::get_if<scheduler::w2s::TaskFinished>(&msg)) {
          out.worker_results.push_back(*fin);
          running.erase(w);
        }
        if (std::holds_alternative<scheduler::w2s::RequestWork>(msg)) waiting.insert(w);
        serve();
      } else if (e.kind == hub::PollEvent::Kind::Disconnected && e.key.kind == hub::ClientKey::Kind::Worker) {
        workers.erase(e.key.num);
        waiting.erase(e.key.num);
        if (auto it = running.find(e.key.num); it != running.end()) {
          if (plan.resend.count(it->second)) queue.push_front(it->second);
          running.erase(it);
        }
        serve();
      }
    }
  }
  if (out.vassal_status < 0) {
    ::kill(vassal, SIGKILL);
    ::waitpid(vassal, &status, 0);
    ADD_FAILURE() << "the vassal did not end";
  }
  std::ifstream in(fx.log_file());
  for (std::string line; std::getline(in, line);) out.log.push_back(line);
  return out;
}

std::string sig_name(int sig) { return std::string(tracer::signal_name(sig).value_or("?")); }

#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_ASAN() GTEST_SKIP() << "forked children start threads"
#else
#define SKIP_UNDER_ASAN() (void)0
#endif

TEST(VassalRun, NormalRunEndsZeroAfterClose) {
  SKIP_UNDER_ASAN();
  RunPlan plan;
  plan.scenario = R"({"tests": {"t::a": {"result": 1}, "t::b": {"result": 1}, "t::c": {"result": 1}}})";
  plan.tests = {"t::a", "t::b", "t::c"};
  plan.range = {0, 2};
  plan.sentinel = true;
  const auto out = run_job(plan);
  EXPECT_EQ(out.vassal_status, 0);
  ASSERT_FALSE(out.from_vassal.empty());
  EXPECT_EQ(out.from_vassal[0].index(), 0u) << "the collection first";
  EXPECT_EQ(out.worker_results.size(), 3u);
  EXPECT_EQ(out.worker_hellos, (std::map<uint64_t, int>{{0, 1}, {1, 1}}));
  EXPECT_TRUE(out.has_log("SENTINEL intact")) << "the vassal reaps only its workers";
}

TEST(VassalRun, HonestStatusWithoutCloseOrCollection) {
  SKIP_UNDER_ASAN();
  struct Case {
    const char* name;
    bool collect_error, drop_master;
  };
  for (const Case c : {Case{"collection failed", true, false}, Case{"master lost", false, true}}) {
    SCOPED_TRACE(c.name);
    RunPlan plan;
    plan.scenario = R"({"tests": {"t::a": {}}})";
    plan.tests = {"t::a"};
    plan.collect_error = c.collect_error;
    plan.drop_vassal_after_collect = c.drop_master;
    const auto out = run_job(plan);
    EXPECT_EQ(out.vassal_status, 1);
    if (c.drop_master) EXPECT_TRUE(out.has_log("Master connection closed unexpectedly, stopping all workers"));
  }
  RunPlan closed;
  closed.scenario = R"({"tests": {}})";
  closed.already_closed = true;
  const auto out = run_job(closed);
  EXPECT_EQ(out.vassal_status, 0) << "already closed: no worker, a clean end";
  EXPECT_TRUE(out.worker_hellos.empty());
}

TEST(VassalRun, TimeoutKillsIgnoringWorkerAndRespawns) {
  SKIP_UNDER_ASAN();
  RunPlan plan;
  plan.scenario = R"({"tests": {"t::hang": {"hang": "ignore_term"}, "t::ok": {"result": 1}}})";
  plan.tests = {"t::hang", "t::ok"};
  plan.timeouts["t::hang"] = 1s;
  const auto out = run_job(plan);
  EXPECT_EQ(out.vassal_status, 0);
  int timeouts = 0;
  for (const auto& m : out.from_vassal) {
    if (const auto* fin = std::get_if<VassalTaskFinished>(&m)) {
      ++timeouts;
      EXPECT_EQ(fin->worker, 0u);
      EXPECT_EQ(fin->msg.span.name, "t::hang");
      EXPECT_EQ(fin->msg.span.result, span_result::kTimeout);
      EXPECT_NE(fin->msg.span.error.find("reported by vassal"), std::string::npos) << fin->msg.span.error;
    }
  }
  EXPECT_EQ(timeouts, 1);
  EXPECT_EQ(out.worker_hellos.at(0), 2) << "killed after SIGTERM was ignored, then respawned";
  ASSERT_EQ(out.worker_results.size(), 1u);
  EXPECT_EQ(out.worker_results[0].msg.span.name, "t::ok");
  EXPECT_TRUE(out.has_log("Vassal detected test timeout on worker #0: t::hang, timeout=1s, killing"));
  EXPECT_TRUE(out.has_log("did not exit for its restart in time, sending SIGKILL"));
}

TEST(VassalRun, CrashLoopGivesUpAndClosesTheNode) {
  SKIP_UNDER_ASAN();
  RunPlan plan;
  plan.scenario = R"({"tests": {"t::segv": {"segv": true}, "t::exit7": {"exit": 7}}})";
  plan.tests = {"t::segv", "t::a"};
  plan.resend = {"t::segv"};  // the master hands the test out again each time
  plan.pinned = {{"t::segv", 0}};
  // Worker 1 is idle and waits for work that only the main worker may run: without closing
  // the node the job would wait for ever.
  plan.range = {0, 2};
  plan.settings.workers_per_node = 2;
  plan.settings.respawn_delay = 5ms;
  plan.settings.backoff_floor = 10ms;
  plan.settings.backoff_cap = 40ms;
  const auto out = run_job(plan);
  EXPECT_EQ(out.vassal_status, 1) << "the main worker is lost: the node cannot finish its share";
  EXPECT_EQ(out.worker_hellos.at(0), 10);
  for (const auto& m : out.from_vassal)
    EXPECT_EQ(m.index(), 0u) << "a crash is not made into a result: the master counts the disconnects";
  EXPECT_TRUE(out.has_log("Worker #0 killed by SIGSEGV 10 times within 10s of spawn -- giving up"));
  EXPECT_TRUE(out.has_log("quick failure #9 (killed by SIGSEGV), deferring restart by 40ms"));
}

TEST(VassalRun, ExitStatusesOfWorkers) {
  SKIP_UNDER_ASAN();
  // Each exit is a death that is respawned; 187 in a timed test before Close is a time-out
  // the worker's watchdog reported.
  RunPlan plan;
  plan.scenario =
      R"({"tests": {"t::e0": {"exit": 0}, "t::e1": {"exit": 1}, "t::e7": {"exit": 7}, "t::e9": {"exit": 9}, "t::e187": {"exit": 187}, "t::ok": {"result": 1}}})";
  plan.tests = {"t::e0", "t::e1", "t::e7", "t::e9", "t::e187", "t::ok"};
  plan.timeouts["t::e187"] = 30s;
  plan.settings.backoff_floor = 10ms;
  plan.settings.backoff_cap = 40ms;
  const auto out = run_job(plan);
  EXPECT_EQ(out.vassal_status, 0);
  EXPECT_EQ(out.worker_hellos.at(0), 6);
  int worker_exit = 0;
  for (const auto& m : out.from_vassal)
    if (const auto* fin = std::get_if<VassalTaskFinished>(&m)) {
      EXPECT_EQ(fin->msg.span.name, "t::e187");
      EXPECT_NE(fin->msg.span.error.find("reported by worker exit"), std::string::npos);
      ++worker_exit;
    }
  EXPECT_EQ(worker_exit, 1);
  for (int code : {0, 1, 7, 9, 187}) EXPECT_TRUE(out.has_log(fmt::format("Worker #0 exited with status {}", code))) << code;
  EXPECT_EQ(out.with_prefix("FORK"),
            (std::vector<std::string>{"FORK jw0 -", "FORK jw0.2 Exited(0)", "FORK jw0.3 Exited(1)",
                                      "FORK jw0.4 Exited(7)", "FORK jw0.5 Exited(9)", "FORK jw0.6 Exited(187)"}));
}

TEST(VassalRun, SignalsFromOutside) {
  SKIP_UNDER_ASAN();
  // SIGSTOP during a timed test: SIGTERM stays pending, SIGKILL ends it. kill -9 during an
  // untimed test: a death, respawned; the test is the master's to hand out again.
  struct Case {
    int sig;
    std::optional<nanoseconds> timeout;
  };
  for (const Case c : {Case{SIGSTOP, 1s}, Case{SIGKILL, std::nullopt}}) {
    SCOPED_TRACE(sig_name(c.sig));
    RunPlan plan;
    // The signal goes to the worker once it runs t::slow (its pid file is there), however slow
    // the machine: a worker stopped before its test starts has no test to time out.
    const std::string pid_file = fmt::format("/tmp/vorn-signals-{}-{}.pid", ::getpid(), c.sig);
    std::filesystem::remove(pid_file);
    plan.scenario = fmt::format(
        R"({{"tests": {{"t::slow": {{"sleep_ms": 20000, "pid_file": "{}"}}, "t::ok": {{"result": 1}}}}}})", pid_file);
    plan.tests = {"t::slow", "t::ok"};
    if (c.timeout) plan.timeouts["t::slow"] = *c.timeout;
    const int sig = c.sig;
    plan.on_collected = [sig, pid_file](pid_t) {
      std::thread([sig, pid_file] {
        for (int i = 0; i < 6000; ++i) {
          std::this_thread::sleep_for(10ms);
          std::ifstream in(pid_file);
          pid_t worker = 0;
          if (in >> worker) {
            ::kill(worker, sig);
            return;
          }
        }
      }).detach();
    };
    const auto out = run_job(plan);
    EXPECT_EQ(out.vassal_status, 0);
    EXPECT_TRUE(out.has_log("Worker #0 killed by signal SIGKILL"));
    EXPECT_EQ(out.worker_hellos.at(0), 2);
    ASSERT_EQ(out.worker_results.size(), 1u);
    EXPECT_EQ(out.worker_results[0].msg.span.name, "t::ok");
    std::filesystem::remove(pid_file);
  }
}

TEST(VassalRun, MemoryRecycle) {
  SKIP_UNDER_ASAN();
  // Container memory above 85 % of the limit: workers up long enough are asked to restart,
  // offer after their next test, are confirmed while memory is still high, recycle with
  // status 0 and are respawned at once.
  Fixture fx;
  RunPlan plan;
  plan.scenario = R"({"tests": {"t::a": {"sleep_ms": 300}, "t::b": {"sleep_ms": 300}, "t::c": {}, "t::d": {}}})";
  plan.tests = {"t::a", "t::b", "t::c", "t::d"};
  plan.settings.cgroup_roots = fx.cgroup(1'000'000'000, 900'000'000);
  plan.settings.memory_recheck = 30s;
  const auto out = run_job(plan);
  EXPECT_EQ(out.vassal_status, 0);
  EXPECT_EQ(out.worker_hellos.at(0), 2) << "recycled once, then the check waits its 30 s";
  int recycling = 0;
  for (const auto& k : out.worker_msgs) recycling += k == "recycling";
  EXPECT_EQ(recycling, 1);
  EXPECT_TRUE(out.has_log("Memory 900 MB above recycle limit 850 MB, requesting worker restarts"));
  EXPECT_TRUE(out.has_log("Worker #0 restarting to reclaim memory, used=900 MB"));
  EXPECT_TRUE(out.has_log("Worker #0 recycling (MemoryRecycleRequest), respawning"));
  EXPECT_FALSE(out.has_log("quick failure")) << "a recycle is no failure";
}

// Summed VmRSS (bytes) of `root` and every process below it.
uint64_t tree_rss(pid_t root) {
  uint64_t sum = 0;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    try {
      sum += infra::read_process_rss_kb(static_cast<uint32_t>(p)) * 1024;
    } catch (const vorn::Error&) {
      continue;
    }
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", p), fs::directory_options::skip_permission_denied)) {
      std::ifstream kids(task.path() / "children");
      for (pid_t k = 0; kids >> k;) todo.push_back(k);
    }
  }
  return sum;
}

TEST(VassalRun, MemoryRecycleOnTheJobsRss) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitized processes' resident memory is their shadow's";
#endif
  // The control group here is version 1: a fixture stands in whose memory.current a harness
  // thread keeps at the job's summed VmRSS. A test that keeps 300 MB pushes it over 85 % of
  // the limit; the worker is recycled once, and its fresh incarnation brings memory back.
  Fixture fx;
  const uint64_t own = infra::read_process_rss_kb(static_cast<uint32_t>(::getpid())) * 1024;
  const uint64_t limit = (2 * own + 120'000'000) * 100 / 85;
  RunPlan plan;
  plan.scenario =
      R"({"tests": {"t::big": {"touch_mb": 300}, "t::x": {"sleep_ms": 400}, "t::y": {"sleep_ms": 400}, "t::z": {"sleep_ms": 400}}})";
  plan.tests = {"t::big", "t::x", "t::y", "t::z"};
  plan.settings.cgroup_roots = fx.cgroup(limit, 0);
  std::atomic<bool> stop{false};
  std::thread harness;
  plan.on_started = [&](pid_t vassal) {
    harness = std::thread([&, vassal] {
      while (!stop.load()) {
        fx.set_current(tree_rss(vassal));
        std::this_thread::sleep_for(20ms);
      }
    });
  };
  const auto out = run_job(plan);
  stop = true;
  harness.join();
  EXPECT_EQ(out.vassal_status, 0);
  EXPECT_EQ(out.worker_hellos.at(0), 2) << "one recycle";
  EXPECT_TRUE(out.has_log("Worker #0 recycling (MemoryRecycleRequest), respawning"));
  EXPECT_EQ(out.worker_results.size(), 4u);
}

TEST(VassalRun, ThreadedRunInAPidNamespace) {
  SKIP_UNDER_ASAN();
  // Worker numbers 0 and 1 are the ids a signal to "group -n" would misread as the own group
  // and every process: nothing may signal a thread's link.
  RunPlan plan;
  // t::hang outlives its time-out and the close: the thread is left to end it.
  plan.scenario = R"({"tests": {"t::hang": {"sleep_ms": 3000}, "t::a": {"result": 1}, "t::b": {"result": 1}}})";
  plan.tests = {"t::hang", "t::a", "t::b"};
  plan.timeouts["t::hang"] = 1s;
  plan.range = {0, 2};
  plan.settings.threaded = true;
  plan.pid_namespace = true;
  const auto out = run_job(plan);
  if (out.vassal_status == 77) GTEST_SKIP() << "no PID namespace here";
  EXPECT_EQ(out.vassal_status, 0);
  EXPECT_EQ(out.with_prefix("PID"), std::vector<std::string>{"PID 1"});
  EXPECT_EQ(out.with_prefix("SLEEPER"), (std::vector<std::string>{"SLEEPER alive", "SLEEPER alive"}));
  int timeouts = 0;
  for (const auto& m : out.from_vassal) timeouts += m.index() == 1;
  EXPECT_EQ(timeouts, 1) << "the time-out is reported; the thread cannot be killed";
  EXPECT_EQ(out.worker_results.size(), 2u);
  EXPECT_TRUE(out.has_log("Worker thread didnt exit on time: #"));
}

// On the stand-in process a handler sets the flag and the worker dies of SIGINT at once; on
// the engine's process the crash handler's flag is read, and the worker's own handler holds
// it until its telemetry is out (none here), so the kill grace ends it.
TEST(VassalRun, SigtermToTheVassal) {
  SKIP_UNDER_ASAN();
  for (const bool engine : {false, true}) {
    SCOPED_TRACE(engine ? "engine process" : "stand-in process");
    RunPlan plan;
    plan.scenario = R"({"tests": {"t::slow": {"sleep_ms": 20000}}})";
    plan.tests = {"t::slow"};
    plan.terminate_vassal = true;
    plan.engine_process = engine;
    const auto out = run_job(plan);
    EXPECT_EQ(out.vassal_status, 1) << "no Close: not a clean end";
    EXPECT_TRUE(out.has_log(engine ? "Worker #0 killed by signal" : "Worker #0 killed by signal SIGINT"));
    if (engine) EXPECT_TRUE(out.has_log("Received SIGTERM"));
    EXPECT_EQ(out.worker_hellos.at(0), 1) << "terminating workers are not respawned";
  }
}

// The engine's own process under the vassal: the collection carries the session's graph and
// its statistics; a worker's crash reaches the vassal through the crash handler's callback
// before the worker dies (SIGTERM through its flag: SigtermToTheVassal).
TEST(VassalRun, OnTheEngineProcess) {
  SKIP_UNDER_ASAN();
  RunPlan plan;
  plan.engine_process = true;
  plan.scenario = R"({"tests": {"t::a": {"result": 1}, "t::abort": {"abort": true}, "t::b": {"result": 1}}})";
  plan.tests = {"t::a", "t::abort", "t::b"};
  const auto out = run_job(plan);
  EXPECT_EQ(out.vassal_status, 0);
  ASSERT_FALSE(out.from_vassal.empty());
  const auto& result = std::get<BasicCollectedTests<StandInTypes>>(out.from_vassal[0]).result;
  ASSERT_TRUE(result.ok());
  const auto& msg = std::get<testing::CollectedTestsMsg>(result.value);
  ASSERT_TRUE(msg.coverage_stats);
  EXPECT_EQ(msg.coverage_stats->label, "test collection");
  live::testing::TestLang master;
  auto syncer = live::CoverageSyncer::create("vassal #0", master);
  syncer->sync_baseline(msg.pgraph);
  EXPECT_NE(pgraph::merge_testing::dump_graph(master.inner().pgraph.core).find("pkg.b"), std::string::npos);
  EXPECT_TRUE(out.has_log("Worker #0 reported crash"));
  EXPECT_EQ(out.worker_hellos.at(0), 2);
  const auto forks = out.with_prefix("FORK");
  ASSERT_EQ(forks.size(), 2u);
  EXPECT_EQ(forks[1].rfind("FORK jw0.2 ReportedSignal(", 0), 0u) << forks[1];
  EXPECT_EQ(out.worker_results.size(), 2u);
}

TEST(VassalSignal, WorkerThatLeftItsGroup) {
  // B leads a group of its own; A joins it, leaving its own group empty.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t b = ::fork();
  if (b == 0) {
    ::setpgid(0, 0);
    for (;;) ::pause();
  }
  ::setpgid(b, b);
  const pid_t a = ::fork();
  if (a == 0) {
    ::setpgid(0, b);
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(::getpgid(a), b);
  VassalWorkerLink l;
  l.worker_num = 4;
  l.pid = a;
  testing::LogCapture logs;
  l.signal_worker(SIGTERM);
  int st = 0;
  ASSERT_EQ(::waitpid(a, &st, 0), a);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
  EXPECT_EQ(::waitpid(b, &st, WNOHANG), 0) << "the group it joined is not signalled";
  const auto lines = logs.take();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      fmt::format("WARNING Worker #4: pid {} left its process group for {}; sending SIGTERM to it directly",
                                  a, b)),
            lines.end());
  ::kill(b, SIGKILL);
  ::waitpid(b, &st, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(VassalLink, BrokenChannelIsAHangUp) {
  Bench b;
  const VassalInstant t = VassalClock::now();
  auto& l = b.add(1, t);
  ChannelPair pair = make_channel_pair();
  l.socket = std::move(pair.vassal);
  // A test wrote into the inherited descriptor: a length no frame may have.
  const uint8_t junk[] = {0xff, 0xff, 0xff, 0x7f, 1, 2, 3};
  write_all(pair.worker.get(), junk);
  (void)b.v->pass(VassalClock::now());
  EXPECT_EQ(l.state.kind, Kind::RestartPending);
}

TEST(VassalLink, OfferRestartIsConfirmedOnlyWhileMemoryIsHigh) {
  Fixture fx;
  VassalSettings s = fast_settings();
  s.cgroup_roots = fx.cgroup(1'000'000'000, 849'999'999);
  Bench b(s, {0, 0}, false);
  EXPECT_EQ(b.v->memory_recycle_limit(), 850'000'000u);
  auto& l = b.add(1, VassalClock::now());
  ChannelPair pair = make_channel_pair();
  l.socket = std::move(pair.vassal);
  set_nonblocking(pair.worker.get(), true);
  std::vector<uint8_t> buf;
  b.v->handle_worker_msg(1, w2v::OfferRestart{}, VassalClock::now());
  EXPECT_EQ(recv_framed(pair.worker.get(), buf), std::nullopt) << "under the limit: silence";
  fx.set_current(850'000'000);
  b.v->handle_worker_msg(1, w2v::OfferRestart{}, VassalClock::now());
  EXPECT_EQ(recv_framed(pair.worker.get(), buf), Vassal2WorkerMsg(v2w::ConfirmRestart{}));
}

TEST(VassalLink, RequestRestartsOnlyToWorkersUpLongEnough) {
  Fixture fx;
  VassalSettings s = fast_settings();
  s.cgroup_roots = fx.cgroup(1'000'000'000, 900'000'000);
  s.min_uptime_for_voluntary_restart = 60s;
  Bench b(s, {0, 0}, false);
  const VassalInstant now = VassalClock::now();
  ChannelPair young = make_channel_pair(), old = make_channel_pair();
  b.add(1, now - 59s).socket = std::move(young.vassal);
  b.add(2, now - 60s).socket = std::move(old.vassal);
  b.v->request_restarts(now);
  std::vector<uint8_t> buf;
  set_nonblocking(young.worker.get(), true);
  set_nonblocking(old.worker.get(), true);
  EXPECT_EQ(recv_framed(young.worker.get(), buf), std::nullopt);
  EXPECT_EQ(recv_framed(old.worker.get(), buf), Vassal2WorkerMsg(v2w::RequestRestart{}));
}

TEST(VassalLink, Affinity) {
  struct Case {
    bool local;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {true, {"[2]", "[4]", "[6]", "[2, 3, 4, 5, 6, 7]"}},
      {false, {"[0]", "[2]", "[4]", "[6]"}},
  };
  for (const auto& c : cases) {
    VassalSettings s = fast_settings();
    s.threaded = true;
    s.pin_workers = true;
    s.num_cores = 8;
    s.workers_per_node = 4;
    auto proc = std::make_shared<FakeVassalProcess>(s);
    TestVassal v(proc, nullptr, std::make_unique<SilentConn>(), nullptr, nullptr, TestVassal::Init{}, c.local);
    for (uint64_t n = 0; n < 4; ++n) {
      testing::LogCapture logs;
      std::thread([&] { v.set_affinity(n); }).join();  // pins a thread of its own
      const auto lines = logs.take();
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back().rfind(fmt::format("INFO Worker #{} setting affinity to cores {}: ", n, c.want[n]), 0), 0u)
          << lines.back();
    }
  }
}

// A dead worker's leftover group is killed while its zombie still holds the id; only the
// recorded pid is reaped.
TEST(VassalReap, LeftoverGroupAndRecordedPidsOnly) {
  Bench b(fast_settings(), {0, 0}, false);
  int to_test[2];
  ASSERT_EQ(::pipe(to_test), 0);
  const pid_t worker = ::fork();
  if (worker == 0) {
    ::setpgid(0, 0);
    const pid_t leftover = ::fork();
    if (leftover == 0) {
      for (;;) ::pause();
    }
    (void)!::write(to_test[1], &leftover, sizeof leftover);
    ::_exit(3);
  }
  ::setpgid(worker, worker);
  const pid_t stranger = ::fork();  // the pytest process's own child
  if (stranger == 0) ::_exit(42);
  pid_t leftover = 0;
  ASSERT_EQ(::read(to_test[0], &leftover, sizeof leftover), static_cast<ssize_t>(sizeof leftover));
  auto& l = b.add(0, VassalClock::now() - 1h);
  l.pid = worker;
  b.v->pids_mut()[worker] = 0;
  const auto until = VassalClock::now() + 30s;
  while (l.pid && VassalClock::now() < until) (void)b.v->pass(VassalClock::now());
  EXPECT_FALSE(l.pid);
  ASSERT_TRUE(l.last_restart);
  EXPECT_EQ(l.last_restart->reason, db::RestartReason(db::restart::Exited{3}));
  EXPECT_EQ(l.state.kind, Kind::RespawnAt);
  // The leftover dies (it may stay a zombie of whoever inherited it).
  bool dead = false;
  while (!dead && VassalClock::now() < until) {
    std::ifstream stat(fmt::format("/proc/{}/stat", leftover));
    std::string pid_s, comm, state;
    dead = !(stat >> pid_s >> comm >> state) || state == "Z";
    if (!dead) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(dead);
  int st = 0;
  ASSERT_EQ(::waitpid(stranger, &st, 0), stranger) << "not stolen by the vassal";
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 42);
  ::close(to_test[0]);
  ::close(to_test[1]);
}

TEST(VassalConnect, HelloReplyFailures) {
  struct Case {
    const char* name;
    std::function<void(hub::DirectSocketHub&, const hub::PollEvent&)> on_hello;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"silent master", [](hub::DirectSocketHub&, const hub::PollEvent&) {},
       "no vassal hello reply within 300ms, master uuid likely dead"},
      {"closed", [](hub::DirectSocketHub& h, const hub::PollEvent& e) { h.close_client(e.hello.key, e.hello.process_uuid); },
       "vassal connection closed before hello reply"},
      {"garbage",
       [](hub::DirectSocketHub& h, const hub::PollEvent& e) {
         h.send(e.hello.key, e.hello.process_uuid, {0xff});
       },
       "parsing vassal hello reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t port = 0;
    hub::DirectSocketHub hub(hub::test::listen_loopback(port));
    std::atomic<bool> stop{false};
    std::thread master([&] {
      while (!stop.load())
        for (auto& e : hub.poll(20ms, {}))
          if (e.kind == hub::PollEvent::Kind::Hello) c.on_hello(hub, e);
    });
    auto factory = hub::DirectSocketFactory::create("127.0.0.1:" + std::to_string(port));
    std::string got;
    try {
      (void)TestVassal::connect(factory, 3, 300ms);
    } catch (const vorn::Error& e) {
      got = fmt::format("{}", e);
    }
    stop = true;
    master.join();
    EXPECT_EQ(got, c.want);
  }
}

// A connection whose one read delivers the given messages together.
class BatchConn final : public hub::ClientConn {
 public:
  explicit BatchConn(std::vector<hub::Bytes> batch) : batch_(std::move(batch)) {}
  void send(hub::Bytes, bool) override {}
  hub::ReadResult read(std::optional<nanoseconds>) override { return hub::ReadResult::of(std::move(batch_)); }
  void shutdown() override {}

 private:
  std::vector<hub::Bytes> batch_;
};

// The reply is exactly one message: two that arrive in one read are refused, not half used.
TEST(VassalConnect, TwoMessageHelloReply) {
  const testing::VassalInit init{{4, 6}, {{"a.py"}}, {true, 300}, false};
  auto bytes = [&] { return hub::Bytes(encode_msg(init)); };
  BatchConn two({bytes(), bytes()});
  std::string got;
  try {
    (void)TestVassal::read_hello_reply(two, 1s);
  } catch (const vorn::Error& e) {
    got = fmt::format("{}", e);
  }
  EXPECT_EQ(got, "expected one vassal hello reply, got 2");
  BatchConn one({bytes()});
  EXPECT_EQ(TestVassal::read_hello_reply(one, 1s), init);
}

// A master that sends Close once.
class ClosingConn final : public hub::ClientConn {
 public:
  void send(hub::Bytes, bool) override {}
  hub::ReadResult read(std::optional<nanoseconds>) override {
    if (sent_) return hub::ReadResult::timeout();
    sent_ = true;
    return hub::ReadResult::of(
        {hub::Bytes(encode_msg(testing::Sched2VassalMsg(BasicClose<StandInTypes>{{2, {"t::x"}}})))});
  }
  void shutdown() override {}

 private:
  bool sent_ = false;
};

TEST(VassalLoop, CloseAndTheReport) {
  for (const bool local : {false, true}) {
    SCOPED_TRACE(local ? "local" : "remote");
    VassalSettings s = fast_settings();
    s.threaded = true;
    std::vector<testing::StandInTypes::SessionReport> printed;
    TestVassal::TypedSeams typed;
    typed.log_report = [&](const auto& r) { printed.push_back(r); };
    TestVassal v(std::make_shared<FakeVassalProcess>(s), nullptr, std::make_unique<ClosingConn>(), nullptr, nullptr,
                 TestVassal::Init{}, local, typed);
    VassalWorkerLink l;
    l.worker_num = 1;
    l.spawned_at = VassalClock::now();
    v.links_mut().emplace(1, std::move(l));
    EXPECT_EQ(v.pass(VassalClock::now()), VassalCore::Pass::Continue);
    EXPECT_TRUE(v.close_received());
    EXPECT_EQ(v.links().at(1).state.kind, Kind::Finishing);
    EXPECT_EQ(printed.size(), local ? 0u : 1u) << "only another node's vassal prints the report";
  }
  // An empty range: nothing alive at the first pass.
  Bench b;
  EXPECT_EQ(b.v->pass(VassalClock::now()), VassalCore::Pass::NoneAlive);
}

// The master's Close wakes the loop's poll through the background connection the vassal
// really has: an interrupted run once waited out the drain interval (up to 1 s) here.
TEST(VassalLoop, MastersCloseWakesThePoll) {
  uint16_t port = 0;
  hub::DirectSocketHub hub(hub::test::listen_loopback(port));
  std::atomic<bool> stop{false};
  std::atomic<bool> replied{false};
  std::thread master([&] {
    std::optional<hub::HelloMsg> hello;
    while (!stop.load()) {
      for (auto& e : hub.poll(20ms, {})) {
        if (e.kind != hub::PollEvent::Kind::Hello) continue;
        hello = e.hello;
        hub.send(e.hello.key, e.hello.process_uuid, encode_msg(testing::VassalInit{{0, 1}, {}, {}, false}));
        replied = true;
      }
      if (hello && replied.load() && !stop.load()) {
        // once the vassal is in its poll
        std::this_thread::sleep_for(200ms);
        hub.send(hello->key, hello->process_uuid,
                 encode_msg(testing::Sched2VassalMsg(BasicClose<StandInTypes>{{1, {"t::x"}}})));
        hello.reset();
      }
    }
  });
  auto factory = hub::DirectSocketFactory::create("127.0.0.1:" + std::to_string(port));
  auto [conn, init] = TestVassal::connect(factory, 0, 30s);
  VassalSettings s = fast_settings();
  s.threaded = true;
  s.drain_interval = 20s;
  auto v = std::make_unique<TestVassal>(std::make_shared<FakeVassalProcess>(s), nullptr, std::move(conn), nullptr,
                                        nullptr, init, true);
  VassalWorkerLink l;
  l.worker_num = 0;
  l.spawned_at = VassalClock::now();
  v->links_mut().emplace(0, std::move(l));
  const auto start = VassalClock::now();
  while (!v->close_received() && VassalClock::now() - start < 60s) (void)v->pass(VassalClock::now());
  const auto took = VassalClock::now() - start;
  const bool closed = v->close_received();
  v.reset();  // its connection's end waits for the master's acknowledgement
  stop = true;
  master.join();
  EXPECT_TRUE(closed);
  EXPECT_LT(took, 10s) << "the poll slept out its time-out";
}

// A worker that ends with 187 in a timed test: the synthetic result names the worker as the
// reporter, also when its socket hung up before it could be reaped; not after Close (the
// link is no longer running a test then).
TEST(VassalReap, WatchdogExitDuringATimedTest) {
  struct Case {
    const char* name;
    Kind state;
    bool hung_up;
    size_t results;
  };
  for (const Case c : {Case{"running the test", Kind::RunningTest, false, 1},
                       Case{"socket hung up first", Kind::RunningTest, true, 1},
                       Case{"after Close", Kind::Finishing, false, 0}}) {
    SCOPED_TRACE(c.name);
    Bench b(fast_settings(), {0, 0}, false);
    const pid_t child = ::fork();
    if (child == 0) ::_exit(187);
    auto& l = b.add(0, VassalClock::now() - 1h);
    l.pid = child;
    b.v->pids_mut()[child] = 0;
    WorkerLinkState s = WorkerLinkState::at(c.state, VassalClock::now() + 1h);
    s.test_name = "t::slow";
    s.timeout = 30s;
    l.state = s;
    if (c.hung_up) {
      l.hung_test = l.state;
      l.state = WorkerLinkState::at(Kind::RestartPending, VassalClock::now() + 1h);
    }
    const auto until = VassalClock::now() + 30s;
    while (l.pid && VassalClock::now() < until) (void)b.v->pass(VassalClock::now());
    ASSERT_EQ(b.master->sent.size(), c.results);
    if (c.results == 1) {
      const auto got = decode_msg<testing::Vassal2SchedMsg>(b.master->sent[0].span());
      EXPECT_EQ(std::get<VassalTaskFinished>(got).msg.span.error.find("reported by worker exit") != std::string::npos,
                true);
    }
  }
}

}  // namespace vassal_test
}  // namespace
}  // namespace vorn::run
