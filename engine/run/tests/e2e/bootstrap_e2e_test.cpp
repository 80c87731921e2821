// The bootstrap end to end: each CI node is its own process tree (`setsid`) running the
// driver of the Python session class (`orch_driver`) over the real `build`, with the CI
// variables of one parallel session, node index and count; the election goes through the
// key-value stand-in (`qk daemon up --bg`) and the vassals reach the winner's real listener
// over loopback. The sessions after the election are small stand-ins: the master answers
// every vassal's hello, closes the job once all vassals joined and marks the entry finished;
// a vassal ends 0 after the master's Close and 1 when it lost its master.
//
// Faults: `kill -9` of the master's whole tree (the remote nodes exit 1, no process of the
// job is left), a rerun of the master's node (it re-announces and completes the job with
// rerun vassals), a finished session then a rerun master, an unreachable master. Timings in
// milliseconds, scaled: the vassal wait polls every 50 ms and gives up after 3 s.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/msg_codec.h"
#include "env/ci_meta.h"
#include "hub/direct/direct_socket.h"
#include "e2e/e2e_fixture.h"
#include "net_fixture.h"
#include "run/announce_finished.h"
#include "run/master_session.h"
#include "run/session_builder.h"
#include "run/testing/orch_driver.h"
#include "run/testing/stand_in_types.h"

namespace vorn::run {
namespace {

using namespace e2e;

using ::testing::Contains;
using ::testing::HasSubstr;
using testing::StandInTypes;

// ---- the sessions after the election ----

class E2eMaster final : public testing::TestSession {
 public:
  E2eMaster(scheduler::ParallelSession::Master master, std::string session_id, env::RoleConfig role,
            fs::path ready_file)
      : published_(std::move(master.session)), hub_(std::move(master.hub)), session_id_(std::move(session_id)),
        role_(std::move(role)), ready_file_(std::move(ready_file)) {}

  SessionType type() const override { return SessionType::MasterSession; }
  void load() override {}
  std::unique_ptr<testing::TestSession> finish_load(std::unique_ptr<testing::TestSession> self) override {
    return self;
  }
  void finish_collect(testing::CollectedTestsResult) override { wrong_role("finish_collect", type()); }
  StandInTypes::LoadPlan get_load_plan() override { wrong_role("get_load_plan", type()); }
  WorkerRange get_worker_range() override { wrong_role("get_worker_range", type()); }
  void set_load_config(LoadConfig) override {}

  // Answers every vassal; closes the job once all other nodes joined (unless the test holds
  // it), then waits for them to leave.
  void run() override {
    const uint64_t expected = published_.node_count - 1;
    std::map<uint64_t, Uuid> vassals;
    std::set<uint64_t> left;
    bool closed = false;
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
      for (auto& e : hub_->poll(20ms, {})) {
        if (e.kind == hub::PollEvent::Kind::Hello && e.hello.key.kind == hub::ClientKey::Kind::Vassal) {
          const uint64_t v = e.hello.key.num;
          vassals[v] = e.hello.process_uuid;
          auto range = vassal_worker_range(v, published_.node_count, 1).value_or(WorkerRange{});
          hub_->send(e.hello.key, e.hello.process_uuid, encode_msg(testing::VassalInit{range, {}, {}, closed}));
          log::info("e2e", "vassal {} joined", v);
        } else if (e.kind == hub::PollEvent::Kind::Disconnected && e.key.kind == hub::ClientKey::Kind::Vassal) {
          left.insert(e.key.num);
        }
      }
      if (!closed && vassals.size() >= expected) {
        std::ofstream(ready_file_) << "ready\n";
        if (fs::exists(ready_file_.string() + ".hold")) continue;
        closed = true;
        for (const auto& [v, uuid] : vassals)
          hub_->send(hub::ClientKey::vassal(v), uuid,
                     encode_msg(testing::Sched2VassalMsg(BasicClose<StandInTypes>{{1, {}}})));
      }
      if (closed && left.size() >= vassals.size()) return;
    }
  }
  int32_t get_exit_status(std::unique_ptr<testing::TestSession> self, std::optional<CovExportRequest>) override {
    announce_finished(published_, role_, session_id_);
    hub_->shutdown();
    self.reset();
    return 0;
  }

 private:
  scheduler::ParallelSession published_;
  std::unique_ptr<hub::Hub> hub_;
  std::string session_id_;
  env::RoleConfig role_;
  fs::path ready_file_;
};

class E2eVassal final : public testing::TestSession {
 public:
  E2eVassal(std::unique_ptr<hub::ClientConn> conn, testing::VassalInit init)
      : conn_(std::move(conn)), init_(std::move(init)) {}
  SessionType type() const override { return SessionType::Vassal; }
  void load() override {}
  std::unique_ptr<testing::TestSession> finish_load(std::unique_ptr<testing::TestSession> self) override {
    return self;
  }
  void finish_collect(testing::CollectedTestsResult) override {}
  StandInTypes::LoadPlan get_load_plan() override { return init_.load_plan; }
  WorkerRange get_worker_range() override { return init_.worker_range; }
  void set_load_config(LoadConfig) override {}
  // Until the master's Close, or its loss.
  void run() override {
    if (init_.already_closed) {
      closed_ = true;
      return;
    }
    for (;;) {
      hub::ReadResult r = conn_->read(60s);
      if (r.kind != hub::ReadResult::Kind::Messages) {
        log::error("e2e", "lost the master");
        return;
      }
      for (const auto& m : r.messages) {
        (void)decode_msg<testing::Sched2VassalMsg>(m.span());
        closed_ = true;
      }
      if (closed_) return;
    }
  }
  int32_t get_exit_status(std::unique_ptr<testing::TestSession> self, std::optional<CovExportRequest>) override {
    const int status = closed_ ? 0 : 1;
    conn_->shutdown();
    self.reset();
    return status;
  }

 private:
  std::unique_ptr<hub::ClientConn> conn_;
  testing::VassalInit init_;
  bool closed_ = false;
};

// One node: the driver over the real build with the stand-in roles.
int node_main(const Job& job) {
  const env::RoleConfig role = job.role();
  const auto parallel = scheduler::ParallelConfig::from_parts(2, env::CiMeta::detect(), 1);
  auto seams = node_seams<StandInTypes>(5s);
  const std::string session_id = parallel.session_id;
  seams.make_master = [&](SessionBuilder&, BootstrapSeams<StandInTypes>::MasterParts parts, std::shared_ptr<IForker>,
                          std::shared_ptr<SessionHooks>) -> BootstrapSeams<StandInTypes>::Built {
    return {py_source::PySessionRef(nullptr),
            std::make_unique<E2eMaster>(std::move(parts.master), session_id, role, job.ready())};
  };
  seams.make_vassal = [](SessionBuilder&, const scheduler::ParallelSession&, std::shared_ptr<hub::ClientConnFactory>,
                         std::unique_ptr<hub::ClientConn> conn, testing::VassalInit init, std::shared_ptr<IForker>,
                         std::shared_ptr<SessionHooks>) -> BootstrapSeams<StandInTypes>::Built {
    return {py_source::PySessionRef(nullptr), std::make_unique<E2eVassal>(std::move(conn), std::move(init))};
  };

  testing::DriverSeams<StandInTypes> driver;
  driver.build = [&](std::shared_ptr<IForker> forker, std::shared_ptr<SessionHooks> hooks) {
    SessionBuilder bundle = node_bundle(role, parallel, 3000ms);
    return build<StandInTypes>(std::move(bundle), std::move(forker), std::move(hooks), seams).second;
  };
  auto forker = std::make_shared<testing::ScriptedForker>();
  auto hooks = std::make_shared<testing::ScriptedHooks>(testing::Scenario{}, forker);
  const testing::DriveSummary summary = testing::drive_session<StandInTypes>(driver, hooks, forker);
  log::info("e2e", "role={} status={}", summary.role, summary.exit_status);
  return summary.exit_status;
}

pid_t start(const Job& job, uint64_t node, int attempt) {
  return start_node(job, node, attempt, [&job] { return node_main(job); });
}

using BootstrapE2e = e2e::JobTest;

TEST_F(BootstrapE2e, NodesStartingTogetherRunOneJob) {
  for (uint64_t nodes : {2u, 4u}) {
    const Job j = job(nodes);
    fs::remove(j.ready());
    std::vector<pid_t> pids;
    for (uint64_t n = 0; n < nodes; ++n) pids.push_back(start(j, n, 0));
    int masters = 0;
    for (uint64_t n = 0; n < nodes; ++n) {
      EXPECT_EQ(wait_node(pids[n]), 0) << logs();
      const std::string log = read_text(j.log(n, 0));
      if (log.find("role=MasterSession") != std::string::npos) ++masters;
      else EXPECT_THAT(log, HasSubstr("role=Vassal status=0"));
      EXPECT_THAT(session_members(pids[n]), ::testing::IsEmpty());
    }
    EXPECT_EQ(masters, 1) << logs();
  }
}

TEST_F(BootstrapE2e, KilledMasterThenARerunMasterCompletes) {
  const Job j = job(3);
  fs::remove(j.ready());
  std::ofstream(j.ready().string() + ".hold") << "hold\n";
  // Node 0 announces first; the others join it.
  const pid_t master = start(j, 0, 0);
  ASSERT_TRUE(wait_for_file(j.log(0, 0)));
  std::this_thread::sleep_for(200ms);  // not a synchronisation: either order elects one master
  std::vector<pid_t> vassals = {start(j, 1, 0), start(j, 2, 0)};
  ASSERT_TRUE(wait_for_file(j.ready())) << logs();
  ASSERT_THAT(read_text(j.log(0, 0)), HasSubstr("Announced as session master 1/3"));

  // kill -9 of the master's whole tree: gone within a second; the remote nodes exit 1.
  ASSERT_EQ(::kill(-master, SIGKILL), 0);
  const auto killed_at = Clock::now();
  int st = 0;
  ::waitpid(master, &st, 0);
  while (!session_members(master).empty() && Clock::now() - killed_at < 5s) std::this_thread::sleep_for(10ms);
  EXPECT_THAT(session_members(master), ::testing::IsEmpty());
  EXPECT_LT(Clock::now() - killed_at, 5s);
  for (pid_t v : vassals) {
    EXPECT_EQ(wait_node(v), 1) << logs();
    EXPECT_THAT(session_members(v), ::testing::IsEmpty());
  }

  // The CI retries the master's node: it finds its own unfinished entry, re-announces, and
  // the retried vassal nodes join it.
  fs::remove(j.ready());
  fs::remove(j.ready().string() + ".hold");
  const pid_t rerun = start(j, 0, 1);
  std::vector<pid_t> rerun_vassals = {start(j, 1, 1), start(j, 2, 1)};
  EXPECT_EQ(wait_node(rerun), 0) << logs();
  for (pid_t v : rerun_vassals) EXPECT_EQ(wait_node(v), 0) << logs();
  EXPECT_THAT(read_text(j.log(0, 1)), HasSubstr("Re-announcing master session at"));
  EXPECT_THAT(read_text(j.log(0, 1)), HasSubstr("role=MasterSession status=0"));
}

TEST_F(BootstrapE2e, FinishedSessionThenARerunMaster) {
  const Job j = job(2);
  // A complete first run leaves the entry finished.
  {
    const pid_t a = start(j, 0, 0);
    std::this_thread::sleep_for(100ms);
    const pid_t b = start(j, 1, 0);
    ASSERT_EQ(wait_node(a), 0) << logs();
    ASSERT_EQ(wait_node(b), 0) << logs();
  }
  // A retried vassal node finds the session finished and waits; the master's rerun comes.
  fs::remove(j.ready());
  const std::string master_log = read_text(j.log(0, 0)).find("role=MasterSession") != std::string::npos ? "0" : "1";
  const uint64_t master_node = master_log == "0" ? 0 : 1;
  const uint64_t vassal_node = 1 - master_node;
  const pid_t waiting = start(j, vassal_node, 1);
  ASSERT_TRUE(wait_for_file(j.log(vassal_node, 1)));
  const auto t0 = Clock::now();
  while (read_text(j.log(vassal_node, 1)).find("already finished; waiting up to") == std::string::npos &&
         Clock::now() - t0 < 10s)
    std::this_thread::sleep_for(10ms);
  const pid_t rerun = start(j, master_node, 1);
  EXPECT_EQ(wait_node(rerun), 0) << logs();
  EXPECT_EQ(wait_node(waiting), 0) << logs();
  EXPECT_THAT(read_text(j.log(master_node, 1)), HasSubstr("Re-announcing master session"));
  EXPECT_THAT(read_text(j.log(vassal_node, 1)), HasSubstr("role=Vassal status=0"));

  // With the session finished again and no rerun, a vassal node gives up with status 0.
  const pid_t late = start(j, vassal_node, 2);
  EXPECT_EQ(wait_node(late), 0) << logs();
  EXPECT_THAT(read_text(j.log(vassal_node, 2)), HasSubstr("no rerun master appeared; exiting"));
}

TEST_F(BootstrapE2e, UnreachableMasterGivesUp) {
  const Job j = job(2);
  std::ofstream(j.ready().string() + ".hold") << "hold\n";
  const pid_t master = start(j, 0, 0);
  ASSERT_TRUE(wait_for_file(j.log(0, 0)));
  // The master dies before anyone joined: its entry stays unfinished, its port closed.
  const auto t0 = Clock::now();
  while (read_text(j.log(0, 0)).find("Announced as session master") == std::string::npos && Clock::now() - t0 < 10s)
    std::this_thread::sleep_for(10ms);
  ::kill(-master, SIGKILL);
  int st = 0;
  ::waitpid(master, &st, 0);
  const pid_t v = start(j, 1, 0);
  EXPECT_EQ(wait_node(v), 1) << logs();
  const std::string log = read_text(j.log(1, 0));
  EXPECT_THAT(log, HasSubstr("Cannot connect to master 1/2 at direct:"));
  EXPECT_THAT(log, HasSubstr("** ERROR: Cannot start vassal node, master is 1/2"));
}

}  // namespace
}  // namespace vorn::run
