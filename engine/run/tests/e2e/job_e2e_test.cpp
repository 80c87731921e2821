// One job end to end under faults: every CI node is its own process tree that elects its
// role through the real bootstrap; each node runs the real vassal with real forked workers
// on the scripted hooks; the master node forks its local vassal. The master here is a small
// scheduler of its own (the real one is the master session's): it hands out the tests the
// local vassal collected one per work request, records every result it receives, hands a
// test out again when its worker vanished without one (after a grace for the vassal's
// made-up result), and closes the job when nothing is left.
//
// Every case ends with every test's result recorded once, no worker result received twice,
// and no process left in any node's session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/msg_codec.h"
#include "e2e/e2e_fixture.h"
#include "hub/direct/direct_socket.h"
#include "hub/tests/test_util.h"
#include "infra/sysinfo.h"
#include "process_fakes.h"
#include "run/announce_finished.h"
#include "run/master_session.h"
#include "run/session_builder.h"
#include "run/testing/orch_driver.h"
#include "run/testing/stand_in_types.h"
#include "run/vassal.h"
#include "scheduler/proto.h"

namespace vorn::run {
namespace {

using namespace e2e;
using ::testing::Contains;
using ::testing::HasSubstr;
using testing::StandInTypes;
using TestVassal = Vassal<StandInTypes>;
using nanoseconds = std::chrono::nanoseconds;

// ---- the processes' seams ----

// The vassal's process: the forks it made go to its log before it ends.
class E2eVassalProcess final : public VassalProcess {
 public:
  E2eVassalProcess(VassalSettings s, uint64_t max_mem_mb, std::shared_ptr<testing::ScriptedForker> forker)
      : settings_(std::move(s)), max_mem_mb_(max_mem_mb), forker_(std::move(forker)), pid_(::getpid()) {}
  VassalSettings settings() override { return settings_; }
  void stop_tracer_threads() override {}
  void start_tracer_threads() override {}
  bool termination_requested() override { return false; }
  void install_worker_crash_callback(void (*)(int, siginfo_t*, void*)) override {}
  void handle_signaled(std::string_view) override {}
  std::shared_ptr<WorkerProcess> worker_process() override {
    return std::make_shared<testing::ChildWorkerProcess>(settings_.threaded, settings_.cgroup_roots, max_mem_mb_);
  }
  void close_session() override {}
  void close_trace() override {}
  [[noreturn]] void exit_process(int status) override {
    if (::getpid() == pid_) {
      // Worker threads end with their test; none may outlive the process's own end.
      forker_->join_threads();
      for (const auto& f : forker_->calls())
        log::info("e2e", "FORK {} prev={}", f.worker_name.value_or("-"), f.prev_restart.value_or("-"));
      log::info("e2e", "vassal exit {}", status);
      log::set_sink(nullptr);
    }
    ::_exit(status);
  }

 private:
  VassalSettings settings_;
  uint64_t max_mem_mb_;
  std::shared_ptr<testing::ScriptedForker> forker_;
  pid_t pid_;
};

VassalSettings fast_vassal() {
  VassalSettings s;
  s.exit_grace = 300ms;
  s.kill_grace = 300ms;
  s.respawn_delay = 20ms;
  s.drain_interval = 100ms;
  s.backoff_floor = 50ms;
  s.backoff_cap = 200ms;
  s.min_uptime_for_voluntary_restart = std::chrono::hours(1);
  s.workers_per_node = 2;
  return s;
}

// What the test sets up for one job.
struct Plan {
  std::string scenario;
  uint64_t workers_per_node = 2;
  uint64_t max_worker_mem_mb = 0;
  std::map<std::string, nanoseconds> timeouts;
  // Another scenario for the workers of one node.
  std::map<uint64_t, std::string> node_scenario;
  bool threaded = false;  // workers on threads of the vassal
  // Through the relay at this address (the tunnel transport) instead of direct links.
  std::optional<std::string> relay;
  // The container's memory as the vassals read it; with it, workers may be recycled at once.
  std::optional<infra::SysRoots> cgroup;
};

std::string worker_label(uint64_t w) { return fmt::format("jw{}", w); }

// ---- the master ----

class JobMaster final : public testing::TestSession {
 public:
  JobMaster(scheduler::ParallelSession::Master master, std::string session_id, env::RoleConfig role, const Job& job,
            const Plan& plan, std::shared_ptr<hub::ClientConnFactory> factory,
            std::shared_ptr<testing::ScriptedForker> forker, std::shared_ptr<testing::ScriptedHooks> hooks)
      : published_(std::move(master.session)),
        hub_(std::move(master.hub)),
        session_id_(std::move(session_id)),
        role_(std::move(role)),
        job_(job),
        plan_(plan),
        factory_(std::move(factory)),
        forker_(std::move(forker)),
        hooks_(std::move(hooks)) {}

  SessionType type() const override { return SessionType::MasterSession; }
  void load() override { master_hooks_ = hooks_->start_master(); }
  void set_load_config(LoadConfig) override {}
  void finish_collect(testing::CollectedTestsResult) override { wrong_role("finish_collect", type()); }
  StandInTypes::LoadPlan get_load_plan() override { wrong_role("get_load_plan", type()); }
  WorkerRange get_worker_range() override { wrong_role("get_worker_range", type()); }

  // The local vassal: a forked child that connects back and takes the session's place.
  std::unique_ptr<testing::TestSession> finish_load(std::unique_ptr<testing::TestSession> self) override {
    const pid_t pid = ::fork();
    if (pid < 0) throw vorn::Error("cannot fork the local vassal");
    if (pid > 0) {
      local_vassal_ = pid;
      return self;
    }
    // The child forgets the master: the parent's listener and links stay the parent's.
    (void)self.release();
    (void)hub_.release();
    auto vassal = make_vassal(*factory_, published_.node_index, plan_, forker_, hooks_, true);
    vassal->load();  // the driver loaded the master, not this session
    return vassal;
  }

  static std::unique_ptr<testing::TestSession> make_vassal(hub::ClientConnFactory& factory, uint64_t node,
                                                           const Plan& plan,
                                                           std::shared_ptr<testing::ScriptedForker> forker,
                                                           std::shared_ptr<testing::ScriptedHooks> hooks,
                                                           bool is_local) {
    auto [conn, init] = TestVassal::connect(factory, node, 20s);
    std::shared_ptr<hub::ClientConnFactory> shared(&factory, [](hub::ClientConnFactory*) {});
    return make_vassal(shared, std::move(conn), std::move(init), plan, std::move(forker), std::move(hooks), is_local);
  }
  static std::unique_ptr<testing::TestSession> make_vassal(std::shared_ptr<hub::ClientConnFactory> factory,
                                                           std::unique_ptr<hub::ClientConn> conn,
                                                           testing::VassalInit init, const Plan& plan,
                                                           std::shared_ptr<testing::ScriptedForker> forker,
                                                           std::shared_ptr<testing::ScriptedHooks> hooks,
                                                           bool is_local) {
    VassalSettings s = fast_vassal();
    s.workers_per_node = plan.workers_per_node;
    s.threaded = plan.threaded;
    if (plan.cgroup) {
      s.cgroup_roots = *plan.cgroup;
      s.min_uptime_for_voluntary_restart = 0s;
      s.memory_recheck = 300ms;  // asked again while memory stays high: recycles recur while work is left
    }
    auto process = std::make_shared<E2eVassalProcess>(s, plan.max_worker_mem_mb, forker);
    return std::make_unique<TestVassal>(process, std::move(factory), std::move(conn), forker, hooks, std::move(init),
                                        is_local);
  }

  void run() override {
    const auto deadline = Clock::now() + 90s;
    while (Clock::now() < deadline) {
      for (auto& e : hub_->poll(20ms, {})) handle(e);
      requeue_orphans();
      serve();
      if (closed_ && vassals_.empty()) break;
      if (!closed_ && collected_ && nothing_left()) close_all();
      // Every node gone before the end: the job cannot finish.
      if (!closed_ && seen_vassals_ > 0 && vassals_.empty()) {
        log::error("e2e", "every node left before the end of the job");
        failed_ = true;
        break;
      }
    }
    write_results();
  }

  int32_t get_exit_status(std::unique_ptr<testing::TestSession> self, std::optional<CovExportRequest>) override {
    OwnVassalTiming timing;
    timing.graceful = 5000ms;
    timing.kill_wait = 1000ms;
    if (local_vassal_) close_own_vassal(*local_vassal_, true, timing);
    try {
      announce_finished(published_, role_, session_id_);
    } catch (const vorn::Error& e) {
      log::warn("e2e", "announce finished: {:#}", e);
    }
    hub_->shutdown();
    const int status = failed_ ? 1 : 0;
    self.reset();
    return status;
  }

 private:
  struct Orphan {
    std::string test;
    Clock::time_point due;
  };

  void handle(hub::PollEvent& e) {
    using Kind = hub::PollEvent::Kind;
    if (e.kind == Kind::Hello) {
      const uint64_t n = e.hello.key.num;
      if (e.hello.key.kind == hub::ClientKey::Kind::Vassal) {
        ++seen_vassals_;
        vassals_[n] = e.hello.process_uuid;
        const auto range = vassal_worker_range(n, published_.node_count, plan_.workers_per_node).value_or(WorkerRange{});
        testing::StandInTypes::RunConfig rc{false, plan_.max_worker_mem_mb};
        hub_->send(e.hello.key, e.hello.process_uuid, encode_msg(testing::VassalInit{range, {}, rc, closed_}));
      } else if (e.hello.key.kind == hub::ClientKey::Kind::Worker) {
        workers_[n] = e.hello.process_uuid;
        hub_->send(e.hello.key, e.hello.process_uuid, encode_msg(closed_));
      }
    } else if (e.kind == Kind::Message && e.key.kind == hub::ClientKey::Kind::Vassal) {
      auto msg = decode_msg<testing::Vassal2SchedMsg>(e.data.span());
      if (auto* c = std::get_if<BasicCollectedTests<StandInTypes>>(&msg)) {
        collected_ = true;
        if (auto* ok = std::get_if<testing::CollectedTestsMsg>(&c->result.value)) {
          for (const auto& t : ok->tests) queue_.push_back(t.nodeid);
        } else {
          failed_ = true;
        }
      } else {
        const auto& f = std::get<VassalTaskFinished>(msg);
        record(f.worker, f.msg, "vassal");
      }
    } else if (e.kind == Kind::Message && e.key.kind == hub::ClientKey::Kind::Worker) {
      const uint64_t w = e.key.num;
      auto msg = scheduler::decode_worker2sched(e.data.span());
      if (auto* s = std::get_if<scheduler::w2s::TaskStarted>(&msg)) {
        if (auto it = names_.find(s->task_id.id); it != names_.end())
          std::ofstream(job_.dir / fmt::format("started.{}", it->second)) << w << "\n";
      } else if (auto* f = std::get_if<scheduler::w2s::TaskFinished>(&msg)) {
        record(w, f->msg, "worker");
        if (f->msg.request_work) waiting_.insert(w);
      } else if (auto* b = std::get_if<scheduler::w2s::FinishedBatch>(&msg)) {
        for (const auto& r : b->results) record(w, r, "worker");
      } else if (std::holds_alternative<scheduler::w2s::RequestWork>(msg)) {
        waiting_.insert(w);
      }
    } else if (e.kind == Kind::Disconnected && e.key.kind == hub::ClientKey::Kind::Worker) {
      workers_.erase(e.key.num);
      waiting_.erase(e.key.num);
      if (auto it = running_.find(e.key.num); it != running_.end()) {
        orphans_.push_back({it->second, Clock::now() + 4s});
        running_.erase(it);
      }
    } else if (e.kind == Kind::Disconnected && e.key.kind == hub::ClientKey::Kind::Vassal) {
      vassals_.erase(e.key.num);
      if (!closed_) {
        log::error("e2e", "node {} left before the end of the job", e.key.num + 1);
        failed_ = true;
      }
    }
  }

  void record(uint64_t worker, const scheduler::TaskFinishedMsg& msg, std::string_view from) {
    auto it = names_.find(msg.task_id.id);
    if (it == names_.end()) return;
    const std::string& name = it->second;
    ++raw_[name];
    if (from == "worker") ++worker_results_[fmt::format("{}#{}", name, attempts_[name])];
    if (running_.count(worker) && running_[worker] == name) running_.erase(worker);
    if (results_.count(name)) return;  // a repeat: merged, not recorded
    results_[name] = msg.span.result;
    std::erase(queue_, name);
    master_hooks_->handle_finished(
        FinishedTest{std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()), db::Span::create("test", name), false});
  }

  void requeue_orphans() {
    const auto now = Clock::now();
    for (auto it = orphans_.begin(); it != orphans_.end();) {
      if (it->due > now) {
        ++it;
        continue;
      }
      const std::string name = it->test;
      it = orphans_.erase(it);
      if (results_.count(name)) continue;
      if (attempts_[name] >= 3) {
        results_[name] = static_cast<uint8_t>(pgraph::SpanResult::Killed);
        master_hooks_->handle_finished(
        FinishedTest{std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()), db::Span::create("test", name), false});
        continue;
      }
      queue_.push_front(name);
    }
  }

  void serve() {
    if (closed_ || !collected_) return;
    for (auto wit = waiting_.begin(); wit != waiting_.end() && !queue_.empty();) {
      const uint64_t w = *wit;
      if (!workers_.count(w)) {
        wit = waiting_.erase(wit);
        continue;
      }
      wit = waiting_.erase(wit);
      const std::string name = queue_.front();
      queue_.pop_front();
      if (!ids_.count(name)) {
        ids_[name] = next_id_;
        names_[next_id_++] = name;
      }
      ++attempts_[name];
      running_[w] = name;
      scheduler::WorkerTask t;
      t.kind = scheduler::WorkerTaskKind::Test;
      t.name = name;
      t.task_id = {ids_[name], std::nullopt};
      t.timeout = plan_.timeouts.count(name) ? plan_.timeouts.at(name) : nanoseconds(0);
      t.select.n_baselines = 1;
      hub_->send(hub::ClientKey::worker(w), workers_[w],
                 encode_msg(scheduler::Sched2WorkerMsg(scheduler::s2w::AssignWork{scheduler::QueueId::Regular, {t}})));
    }
  }

  bool nothing_left() const { return queue_.empty() && running_.empty() && orphans_.empty(); }

  void close_all() {
    closed_ = true;
    for (const auto& [v, uuid] : vassals_)
      hub_->send(hub::ClientKey::vassal(v), uuid, encode_msg(testing::Sched2VassalMsg(BasicClose<StandInTypes>{{1, {}}})));
    for (const auto& [w, uuid] : workers_) hub_->close_client(hub::ClientKey::worker(w), uuid);
  }

  void write_results() {
    nlohmann::json out{{"raw", raw_},         {"results", results_}, {"attempts", attempts_},
                       {"worker_results", worker_results_}, {"failed", failed_}, {"left", queue_.size()}};
    std::ofstream(job_.dir / "results.json") << out.dump();
  }

  scheduler::ParallelSession published_;
  std::unique_ptr<hub::Hub> hub_;
  std::string session_id_;
  env::RoleConfig role_;
  const Job& job_;
  const Plan& plan_;
  std::shared_ptr<hub::ClientConnFactory> factory_;
  std::shared_ptr<testing::ScriptedForker> forker_;
  std::shared_ptr<testing::ScriptedHooks> hooks_;
  std::shared_ptr<MasterHooks> master_hooks_;
  std::optional<pid_t> local_vassal_;

  std::map<uint64_t, Uuid> vassals_;
  std::map<uint64_t, Uuid> workers_;
  uint64_t seen_vassals_ = 0;
  std::set<uint64_t> waiting_;
  std::deque<std::string> queue_;
  std::map<uint64_t, std::string> running_;
  std::vector<Orphan> orphans_;
  std::map<std::string, uint64_t> ids_;
  std::map<uint64_t, std::string> names_;
  uint64_t next_id_ = 1;
  std::map<std::string, uint32_t> attempts_;
  std::map<std::string, uint32_t> raw_;
  std::map<std::string, uint32_t> worker_results_;  // per test and attempt
  std::map<std::string, uint8_t> results_;
  bool collected_ = false;
  bool closed_ = false;
  bool failed_ = false;
};

// ---- one node ----

int job_node(const Job& job, const Plan& plan) {
  env::RoleConfig role = job.role();
  if (plan.relay) {
    // Tunnels want TLS settings; an "http://" relay is reached over plain TCP all the same.
    const fs::path tls = job.dir / fmt::format("tls{}", ::getpid());
    env::testing::write_tls_dir(tls, "client_rsa.crt", "client_rsa.key", "ca.crt");
    role.tls = std::make_shared<env::TlsConfig>(env::TlsConfig::load(tls));
    role.env.use_web_tunnel = true;
    role.env.web_addr = *plan.relay;
  }
  const auto parallel = scheduler::ParallelConfig::from_parts(2, env::CiMeta::detect(), plan.workers_per_node);
  const std::string session_id = parallel.session_id;
  // Every worker incarnation leaves its pid, for the faults the test injects.
  auto forker = std::make_shared<testing::ScriptedForker>([&job](const testing::ForkCall& call) {
    if (call.worker_name) std::ofstream(job.dir / fmt::format("pid.{}", *call.worker_name)) << ::getpid() << "\n";
  });
  const auto own = plan.node_scenario.find(parallel.node_index);
  auto hooks = std::make_shared<testing::ScriptedHooks>(
      testing::Scenario::parse(own == plan.node_scenario.end() ? plan.scenario : own->second), forker);

  auto seams = node_seams<StandInTypes>(10s);
  seams.make_master = [&](SessionBuilder&, BootstrapSeams<StandInTypes>::MasterParts parts, std::shared_ptr<IForker>,
                          std::shared_ptr<SessionHooks>) -> BootstrapSeams<StandInTypes>::Built {
    return {py_source::PySessionRef(nullptr), std::make_unique<JobMaster>(std::move(parts.master), session_id, role, job,
                                                                   plan, parts.factory, forker, hooks)};
  };
  seams.make_vassal = [&](SessionBuilder&, const scheduler::ParallelSession&,
                          std::shared_ptr<hub::ClientConnFactory> factory, std::unique_ptr<hub::ClientConn> conn,
                          testing::VassalInit init, std::shared_ptr<IForker>,
                          std::shared_ptr<SessionHooks>) -> BootstrapSeams<StandInTypes>::Built {
    return {py_source::PySessionRef(nullptr), JobMaster::make_vassal(std::move(factory), std::move(conn), std::move(init),
                                                              plan, forker, hooks, false)};
  };
  testing::DriverSeams<StandInTypes> driver;
  driver.build = [&](std::shared_ptr<IForker> f, std::shared_ptr<SessionHooks> h) {
    SessionBuilder bundle = node_bundle(role, parallel, 10000ms);
    return build<StandInTypes>(std::move(bundle), std::move(f), std::move(h), seams).second;
  };
  const testing::DriveSummary summary = testing::drive_session<StandInTypes>(driver, hooks, forker);
  log::info("e2e", "role={} status={}", summary.role, summary.exit_status);
  std::ofstream(job.dir / "master.json") << summary.to_json();
  return summary.exit_status;
}

struct Outcome {
  std::vector<int> status;  // per node
  nlohmann::json results;
  nlohmann::json master;
};

class JobE2e : public JobTest {
 protected:
  void SetUp() override {
    if (!forks_with_threads_supported()) GTEST_SKIP() << "forked children start threads and fork again";
  }
  // Starts every node (node 0 first, so it is the master), runs `during` while they run,
  // and waits for all of them; checks that no process of any node is left.
  Outcome run(const Job& j, const Plan& plan, const std::function<void(std::vector<pid_t>&)>& during = {}) {
    std::vector<pid_t> pids;
    for (uint64_t n = 0; n < j.nodes; ++n) {
      pids.push_back(start_node(j, n, 0, [&j, &plan] { return job_node(j, plan); }));
      if (n == 0) {
        EXPECT_TRUE(wait_for_text(j.log(0, 0), "Announced as session master")) << logs();
      }
    }
    if (during) during(pids);
    Outcome out;
    for (pid_t p : pids) out.status.push_back(wait_node(p, 60000ms));
    for (pid_t p : pids) {
      const auto t0 = Clock::now();
      while (!session_members(p).empty() && Clock::now() - t0 < 10s) std::this_thread::sleep_for(20ms);
      EXPECT_THAT(session_members(p), ::testing::IsEmpty()) << "processes left in node session " << p;
    }
    if (fs::exists(j.dir / "results.json")) out.results = nlohmann::json::parse(read_text(j.dir / "results.json"));
    if (fs::exists(j.dir / "master.json")) out.master = nlohmann::json::parse(read_text(j.dir / "master.json"));
    return out;
  }

  static bool wait_for_text(const fs::path& p, std::string_view text, std::chrono::milliseconds limit = 30000ms) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (read_text(p).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Each test's result reached handle_finished once, and no worker result came twice.
  void expect_each_once(const Outcome& out, const std::vector<std::string>& tests) {
    ASSERT_TRUE(out.master.contains("reports")) << logs();
    std::map<std::string, int> reports;
    for (const auto& r : out.master["reports"]) reports[r.get<std::string>()]++;
    for (const auto& t : tests) EXPECT_EQ(reports[t], 1) << t << "\n" << logs();
    EXPECT_EQ(reports.size(), tests.size());
    for (const auto& [k, v] : out.results["worker_results"].items()) EXPECT_EQ(v.get<int>(), 1) << k;
  }

  static std::string scenario(const std::map<std::string, std::string>& tests) {
    std::string out = R"({"tests": {)";
    bool first = true;
    for (const auto& [name, body] : tests) {
      if (!first) out += ", ";
      first = false;
      out += fmt::format(R"("{}": {})", name, body);
    }
    return out + "}}";
  }
};

std::vector<std::string> names(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(fmt::format("t.py::t{}", i));
  return out;
}

// A job's tests: `n` plain ones with one body, and optionally one special test
// ("t.py::<special>") with its own; `all` names every one of them.
struct Tests {
  std::map<std::string, std::string> bodies;
  std::vector<std::string> all;
};
Tests tests_of(size_t n, std::string_view body, std::string_view special = "", std::string_view special_body = "") {
  Tests t;
  t.all = names(n);
  for (const auto& name : t.all) t.bodies[name] = std::string(body);
  if (!special.empty()) {
    const std::string name = fmt::format("t.py::{}", special);
    t.bodies[name] = std::string(special_body);
    t.all.push_back(name);
  }
  return t;
}

TEST_F(JobE2e, TwoAndFourWorkersOverTwoNodes) {
  for (const bool threaded : {false, true})
  for (uint64_t per_node : {1u, 2u}) {
    SCOPED_TRACE(fmt::format("threaded={} per_node={}", threaded, per_node));
    const Job j = job(2);
    const Tests tests = tests_of(12, R"({"sleep_ms": 20})");
    Plan plan{.scenario = scenario(tests.bodies), .workers_per_node = per_node, .threaded = threaded};
    const Outcome out = run(j, plan);
    EXPECT_EQ(out.status, (std::vector<int>{0, 0})) << logs();
    expect_each_once(out, tests.all);
    EXPECT_FALSE(out.results["failed"].get<bool>());
    for (const auto& e : fs::directory_iterator(j.dir)) fs::remove_all(e.path());
  }
}

// kill -9 of a worker mid-test: the test reruns and the respawn carries the signal.
TEST_F(JobE2e, KilledWorkerMidTestReruns) {
  const Job j = job(2);
  const Tests tests = tests_of(6, R"({"sleep_ms": 20})", "slow", R"({"sleep_ms": 1500})");
  Plan plan{.scenario = scenario(tests.bodies)};
  std::string killed_worker;
  const Outcome out = run(j, plan, [&](std::vector<pid_t>&) {
    const auto worker = wait_for_line(j.dir / "started.t.py::slow");
    ASSERT_TRUE(worker) << logs();
    killed_worker = *worker;
    const auto pid = wait_for_line(j.dir / fmt::format("pid.jw{}", killed_worker));
    ASSERT_TRUE(pid) << logs();
    ASSERT_EQ(::kill(std::stoi(*pid), SIGKILL), 0);
  });
  EXPECT_EQ(out.status, (std::vector<int>{0, 0})) << logs();
  expect_each_once(out, tests.all);
  EXPECT_EQ(out.results["attempts"]["t.py::slow"].get<int>(), 2) << logs();
  EXPECT_EQ(out.results["results"]["t.py::slow"].get<int>(), 0) << "the rerun's own result";
  EXPECT_THAT(logs(), HasSubstr(fmt::format("FORK jw{} prev=UncaughtSignal(9)", killed_worker)));
}

// A test hung under a time-out, ignoring SIGTERM: the vassal reports TIMEOUT in its place,
// kills the worker and respawns it; the worker never reports the test itself.
TEST_F(JobE2e, HungTestUnderATimeout) {
  const Job j = job(2);
  const Tests tests = tests_of(4, R"({"sleep_ms": 20})", "hang", R"({"hang": "ignore_term"})");
  Plan plan{.scenario = scenario(tests.bodies)};
  plan.timeouts["t.py::hang"] = 500ms;
  const Outcome out = run(j, plan);
  EXPECT_EQ(out.status, (std::vector<int>{0, 0})) << logs();
  expect_each_once(out, tests.all);
  EXPECT_EQ(out.results["results"]["t.py::hang"].get<int>(), static_cast<int>(pgraph::SpanResult::Timeout)) << logs();
  EXPECT_EQ(out.results["attempts"]["t.py::hang"].get<int>(), 1);
  EXPECT_THAT(logs(), HasSubstr("Vassal detected test timeout on worker #"));
}

// Memory past max_worker_mem_mb: the worker's next memory check (before a test, at most once
// a second) ends it with 9; the results it sent stay, the test it was handed runs again.
TEST_F(JobE2e, WorkerPastItsMemoryLimit) {
  const Job j = job(2);
  const Tests tests = tests_of(12, R"({"sleep_ms": 200})", "big", R"({"touch_mb": 96})");
  Plan plan{.scenario = scenario(tests.bodies), .workers_per_node = 1, .max_worker_mem_mb = 48};
  const Outcome out = run(j, plan);
  EXPECT_EQ(out.status, (std::vector<int>{0, 0})) << logs();
  expect_each_once(out, tests.all);
  EXPECT_THAT(logs(), HasSubstr("Worker memory usage exceeded limit, restarting worker"));
}

// Container memory past the recycle threshold (85 % of the limit): each vassal asks its
// workers to restart, confirms their offers while memory stays high, and respawns them at
// once; the recycled workers' results stay and every test still reports once.
TEST_F(JobE2e, ContainerMemoryRecyclesWorkers) {
#if defined(__SANITIZE_THREAD__)
  // A recycled worker's own exit there ends in the sanitizer's "dup thread" (66), which the
  // vassal rightly counts as a death, not a recycle.
  GTEST_SKIP() << "forked workers' exits under GCC's ThreadSanitizer";
#endif
  const Job j = job(2);
  const Tests tests = tests_of(30, R"({"sleep_ms": 100})");
  Plan plan{.scenario = scenario(tests.bodies), .workers_per_node = 1};
  plan.cgroup = testing::fake_cgroup(j.dir / "cgroup", 1'000'000'000, 900'000'000);
  const Outcome out = run(j, plan);
  EXPECT_EQ(out.status, (std::vector<int>{0, 0})) << logs();
  expect_each_once(out, tests.all);
  const std::string text = logs();
  EXPECT_THAT(text, HasSubstr("Memory 900 MB above recycle limit 850 MB, requesting worker restarts"));
  EXPECT_THAT(text, HasSubstr("restarting to reclaim memory, used=900 MB"));
  EXPECT_THAT(text, HasSubstr("recycling (MemoryRecycleRequest), respawning"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("quick failure"))) << "a recycle is no failure";
}

// A main worker that cannot start on one node: the node closes itself with 1 and the job
// ends FAILED; every test still runs once on the other node.
TEST_F(JobE2e, MainWorkerLostOnOneNodeFailsTheJob) {
#if defined(__SANITIZE_THREAD__)
  // The failed worker's exit there ends in the sanitizer's "dup thread" now and then (a third
  // of the CI runs), and the node, missing its worker's report, waits out the job's limit.
  GTEST_SKIP() << "forked workers' exits under GCC's ThreadSanitizer";
#endif
  const Job j = job(2);
  const Tests tests = tests_of(6, R"({"sleep_ms": 400})");
  Plan plan{.scenario = scenario(tests.bodies), .workers_per_node = 1};
  std::string failing = scenario(tests.bodies);
  failing.insert(failing.size() - 1, R"(, "fail_init": true)");
  plan.node_scenario[1] = failing;
  const Outcome out = run(j, plan);
  EXPECT_EQ(out.status, (std::vector<int>{1, 1})) << logs();
  expect_each_once(out, tests.all);
  EXPECT_TRUE(out.results["failed"].get<bool>());
  EXPECT_THAT(read_text(j.log(1, 0)), HasSubstr("the node's main worker) is gone before the master closed"));
}

// A SIGSTOPped worker past its test's time-out: the vassal reports TIMEOUT and kills it
// (a stopped process only dies by SIGKILL).
TEST_F(JobE2e, StoppedWorkerPastItsTimeout) {
  const Job j = job(2);
  const Tests tests = tests_of(4, R"({"sleep_ms": 20})", "stopped", R"({"sleep_ms": 3000})");
  Plan plan{.scenario = scenario(tests.bodies)};
  plan.timeouts["t.py::stopped"] = 800ms;
  const Outcome out = run(j, plan, [&](std::vector<pid_t>&) {
    const auto worker = wait_for_line(j.dir / "started.t.py::stopped");
    ASSERT_TRUE(worker) << logs();
    const auto pid = wait_for_line(j.dir / fmt::format("pid.jw{}", std::stoi(*worker)));
    ASSERT_TRUE(pid) << logs();
    ASSERT_EQ(::kill(std::stoi(*pid), SIGSTOP), 0);
  });
  EXPECT_EQ(out.status, (std::vector<int>{0, 0})) << logs();
  expect_each_once(out, tests.all);
  EXPECT_EQ(out.results["results"]["t.py::stopped"].get<int>(), static_cast<int>(pgraph::SpanResult::Timeout));
  EXPECT_EQ(out.results["attempts"]["t.py::stopped"].get<int>(), 1);
}

// Over the relay: every connection through it is cut mid-run; the links reconnect and
// replay, and every result arrives once.
TEST_F(JobE2e, RelayCutMidRun) {
#if defined(__SANITIZE_THREAD__)
  // The relay links' threads live on in every fork of a node; GCC's ThreadSanitizer then
  // takes a new thread for a dead one with the same id.
  GTEST_SKIP() << "forks of processes holding the relay links' threads";
#endif
  const Job j = job(2);
  hub::test::RelayProxy proxy(daemon_->web_port);
  const Tests tests = tests_of(10, R"({"sleep_ms": 150})");
  Plan plan{.scenario = scenario(tests.bodies), .relay = proxy.url()};
  const Outcome out = run(j, plan, [&](std::vector<pid_t>&) {
    ASSERT_TRUE(wait_for_file(j.dir / "started.t.py::t2")) << logs();
    proxy.cut(0);
  });
  EXPECT_EQ(out.status, (std::vector<int>{0, 0})) << logs();
  expect_each_once(out, tests.all);
  EXPECT_GE(proxy.cuts(), 1);
}

// The relay out of reach for 4 s mid-test (connections cut, reconnections refused), shorter
// than the links' liveness window: every link backs off, reconnects and replays; the test in
// flight is not run again and every result arrives once.
TEST_F(JobE2e, LinksOutlastARelayOutage) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "forks of processes holding the relay links' threads";
#endif
  const Job j = job(2);
  hub::test::RelayProxy proxy(daemon_->web_port);
  const Tests tests = tests_of(6, R"({"sleep_ms": 100})", "slow", R"({"sleep_ms": 1500})");
  Plan plan{.scenario = scenario(tests.bodies), .relay = proxy.url()};
  const Outcome out = run(j, plan, [&](std::vector<pid_t>&) {
    ASSERT_TRUE(wait_for_file(j.dir / "started.t.py::slow")) << logs();
    proxy.blackout(4000ms);
  });
  EXPECT_EQ(out.status, (std::vector<int>{0, 0})) << logs();
  expect_each_once(out, tests.all);
  EXPECT_EQ(out.results["attempts"]["t.py::slow"].get<int>(), 1) << logs();
  EXPECT_GE(proxy.cuts(), 1);
}

// kill -9 of the master of three nodes: its whole tree (local vassal, workers) is gone at
// once, the remote nodes exit 1 and leave nothing behind.
TEST_F(JobE2e, KilledMasterOfThreeNodes) {
  const Job j = job(3);
  const Tests tests = tests_of(3, R"({"sleep_ms": 20})", "slow", R"({"sleep_ms": 60000})");
  Plan plan{.scenario = scenario(tests.bodies), .workers_per_node = 1};
  const Outcome out = run(j, plan, [&](std::vector<pid_t>& pids) {
    ASSERT_TRUE(wait_for_file(j.dir / "started.t.py::slow")) << logs();
    ASSERT_EQ(::kill(-pids[0], SIGKILL), 0);
    const auto t0 = Clock::now();
    int st = 0;
    ::waitpid(pids[0], &st, 0);
    while (!session_members(pids[0]).empty() && Clock::now() - t0 < 5s) std::this_thread::sleep_for(10ms);
    EXPECT_THAT(session_members(pids[0]), ::testing::IsEmpty());
    EXPECT_LT(Clock::now() - t0, 5s);
  });
  EXPECT_EQ(out.status[1], 1) << logs();
  EXPECT_EQ(out.status[2], 1) << logs();
}

}  // namespace
}  // namespace vorn::run
