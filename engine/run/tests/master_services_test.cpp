// A master against the stand-in daemon: the job row inserted and saved (read back), the
// baseline save reached after a complete run, the finished announcement in the key-value
// service and the finished notification in the web stand-in's log.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "api/admin_config.h"
#include "api/db/ch_client.h"
#include "base/msg_codec.h"
#include "graph_fixture.h"
#include "kv/provider.h"
#include "log_capture.h"
#include "master_fakes.h"
#include "net_fixture.h"
#include "py_source/py_session.h"
#include "run/coverage_msg.h"
#include "run/master.h"
#include "scheduler/job_record.h"
#include "test_scheduler_fixture.h"

namespace vorn::run {
namespace {

using namespace std::chrono_literals;
namespace st = scheduler::testing;

// Views the bytes of `s` without copying them, so the text must outlive the span; the callers pass
// literals or a string that lives through the call.
std::span<const uint8_t> b(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(MasterServices, JobRowAnnouncementAndNotification) {
  env::testing::StandIn daemon;
  auto cfg = std::make_shared<live::SessionConfig>();
  cfg->role = env::testing::collector_role(daemon.db_url());
  cfg->role.env.insecure = true;
  cfg->role.env.kv_addr = "127.0.0.1:" + std::to_string(daemon.kv_port);
  cfg->role.env.web_addr = daemon.url();
  const env::RoleConfig role = cfg->role;

  MasterNewArgs a;
  a.config = std::move(cfg);
  // The start time is 01:00 UTC on 1 June 2032. That date gives the `0601` in the expected
  // reference `j0601.1`, and the serial after the dot comes from the database.
  a.job = scheduler::new_job("u", "UTC", std::nullopt, {}, "1.0", "",
                             UtcTime{std::chrono::sys_days(std::chrono::year(2032) / 6 / 1) + 1h});
  a.job.user_id = "nobody@example.org";
  a.job.branch = "feat";
  // Kept aside because `a` is moved into the master below, and the stored row is looked up by this
  // id at the end.
  const Uuid job_id = a.job.id;
  a.parallel.node_count = 1;
  a.parallel.workers_per_node = 2;
  a.hub = std::make_unique<st::ScriptedHub>(std::make_shared<st::VirtualClock>());
  a.crash = std::make_shared<testing::FakeCrash>();
  a.published.address = "direct:127.0.0.1:1";
  a.published.job = a.job.to_job_ref();
  a.parallel_session_id = "ps-master";
  a.project = env::ProjectConfig::create("");
  a.selection = std::make_unique<testing::FakeSelection>();
  // The test keeps a second owner of this string in `ref`, so it can read the reference written
  // during creation after `a` is gone.
  a.job_ref = std::make_shared<std::string>();
  auto proc = std::make_shared<testing::FakeProcess>();
  a.process = proc;
  a.settings.drain_window = 100ms;
  a.config_input.product_version = "1.0";
  // The stand-in holds no administrator row: the query fails and the master goes on.
  a.read_admin_row = [](const api::ChClientSync& db) {
    return db.block_on([&] { return api::get_config(db.inner(), "admin_config"); });
  };
  auto ref = a.job_ref;
  // Capture starts before the master is created, since the message about the admin config is
  // logged during creation.
  testing::MasterLogs logs;

  auto m = MasterSession::create_new(std::move(a));
  EXPECT_EQ(*ref, "j0601.1") << "the database gave the date's first serial";
  const std::vector<std::string> lines = logs.take();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("No admin config found in DB") != std::string::npos; }));
  m->load();
  pgraph::PGraph g{graph_serde::StableAlloc::create(), pgraph::merge_testing::test_job()};
  g.enable_delta();
  live::testing::fill_graph(g, 1);
  graph_serde::SerializeSession ss;
  SessionCollectedTestsMsg collected;
  // `std::get` throws if `take_delta` returns another alternative, so a result without a baseline
  // ends the test here. The message lists no tests, which leaves the run nothing to wait for.
  collected.pgraph = std::get<cov::BaselineAndDelta>(take_delta(g, ss, true)).graph;
  m->process_collected_tasks({std::move(collected)});
  m->run();
  EXPECT_EQ(std::count(proc->calls.begin(), proc->calls.end(), "save_baseline"), 1);
  // `get_exit_status` takes over the session's owning pointer, so the call goes through `raw`
  // while `self` hands the ownership on. `m` is null from here, and `raw` must not be used after
  // the call.
  MasterSession* raw = m.get();
  std::unique_ptr<TestSession> self = std::move(m);
  EXPECT_EQ(raw->get_exit_status(std::move(self), std::nullopt), 0);

  const auto client = api::ChClientSync::create(role);
  const auto stored = client.block_on([&] {
    // FINAL makes ClickHouse merge the versions of a row while reading. Without it, the row from
    // the insert could come back instead of the one saved at the end.
    return client.inner().query("SELECT * FROM job_status FINAL WHERE id = ?").bind(job_id).fetch_one<db::JobStatus>();
  });
  EXPECT_EQ(stored.serial, 1u);
  EXPECT_EQ(stored.result, static_cast<uint8_t>(pgraph::SpanResult::Ok));
  EXPECT_EQ(stored.branch, "feat");

  auto kv = kv::connect(role);
  // The expectation on `finished` sits in the callback, which would check nothing if it were not
  // called; this flag makes a missing entry fail the test.
  bool seen = false;
  kv->get(kv::EntryKind::JobLeader, b("ps-master"), [&](const kv::Entry& e) {
    seen = true;
    EXPECT_TRUE(decode_msg_exact<scheduler::ParallelSession>(e.metadata).finished);
  });
  EXPECT_TRUE(seen) << "the announcement says finished";

  std::ifstream in(daemon.local_home() / "web" / "notify.jsonl");
  // The log holds one JSON record per line, and the last one is the newest. A missing or empty
  // file leaves `last` empty, which the assertion catches before the parser would throw on it.
  std::string line, last;
  while (std::getline(in, line)) last = line;
  ASSERT_FALSE(last.empty());
  auto rec = nlohmann::json::parse(last);
  EXPECT_EQ(rec["request"]["event"], "finished");
  EXPECT_EQ(rec["request"]["job_id"], "j0601.1");
}

// A selection whose baselines cannot be read.
struct DownSelection final : TestSelection {
  testing::FakeSelection inner;
  TestRegistry& registry() override { return inner.registry(); }
  live::LoadPlan& load_plan() override { return inner.load_plan(); }
  bool failed_to_load(std::string_view p) const override { return inner.failed_to_load(p); }
  TestDef* add_test(std::string_view, std::chrono::nanoseconds, live::LangSession&, std::vector<const TestFixture*>,
                    scheduler::QueueId, std::optional<bool>, std::optional<uint8_t>, std::chrono::nanoseconds) override {
    return nullptr;
  }
  void copy_excluded_coverage(live::LangSession&) override {}
  // The one failure this selection injects: the registry, the load plan and the load check go to
  // the working fake.
  void load_baselines(live::LangSession&, db::JobStatus&) override { throw vorn::Error("baseline store down"); }
};

// A vassal that waits to be ended, as a forked one waits for its hello reply.
struct WaitingChildForker final : IForker {
  pid_t child = -1;
  int32_t fork(std::string, std::optional<std::string>, std::string, std::optional<db::RestartEvent>,
               std::optional<db::Span>, bool) override {
    child = ::fork();
    // The child must not return from here, or it would go on running the test program as a second
    // copy. `_exit` also skips the exit handlers and buffered output inherited from the parent.
    if (child == 0) {
      ::pause();
      ::_exit(0);
    }
    return child;
  }
  // Drops the function without running it, so no vassal work starts on a thread.
  void run_in_thread(std::string, std::function<void()>) override {}
};

// A failed load marks the announcement finished, so vassal nodes waiting on it stop. With a
// vassal thread the baselines are read in `load`; a forked vassal is forked first (it would
// inherit them), so the failure comes from `finish_load`, which ends the vassal.
TEST(MasterServices, FailedLoadMarksTheEntryFinished) {
  env::testing::StandIn daemon;
  env::RoleConfig role = env::testing::collector_role(daemon.db_url());
  role.env.insecure = true;
  role.env.kv_addr = "127.0.0.1:" + std::to_string(daemon.kv_port);
  role.env.web_addr = daemon.url();
  for (const bool threaded : {true, false}) {
    SCOPED_TRACE(threaded ? "vassal thread" : "forked vassal");
    // Both cases share one daemon, so each has its own key; otherwise the finished entry of the
    // first could satisfy the check of the second.
    const std::string id = threaded ? "ps-failed-load" : "ps-failed-load-fork";
    testing::TsFixture ts;
    // The role is set on a copy that then replaces the configuration, before the scheduler is
    // moved into `parts`.
    auto cfg = std::make_shared<live::SessionConfig>(*ts.ts->config);
    cfg->role = role;
    ts.ts->config = cfg;
    ts.ts->selection = std::make_unique<DownSelection>();
    auto forker = std::make_shared<WaitingChildForker>();
    MasterParts parts;
    parts.test_scheduler = std::move(ts.ts);
    parts.process = std::make_shared<testing::FakeProcess>();
    parts.published.address = "direct:127.0.0.1:1";
    parts.parallel_session_id = id;
    parts.forker = forker;
    parts.settings.threaded = threaded;
    std::unique_ptr<TestSession> m = MasterSession::create(std::move(parts));
    if (threaded) {
      EXPECT_THROW(m->load(), vorn::Error);
      // `load` leaves the session with its owner when it throws, so the job's result can still be
      // read here; `finish_load` below takes the session with it.
      EXPECT_EQ(dynamic_cast<MasterSession&>(*m).scheduler().job.result,
                static_cast<uint8_t>(pgraph::SpanResult::Error));
    } else {
      m->load();
      TestSession* raw = m.get();
      EXPECT_THROW((void)raw->finish_load(std::move(m)), vorn::Error);
      // Guards the probe below: `kill` reads 0 as the caller's process group and -1 as every
      // process it may signal.
      ASSERT_GT(forker->child, 0);
      // Signal 0 sends nothing and only tests whether the process exists. An ended child that
      // nobody waited for still exists as a zombie and would give 0, so -1 shows it was waited for
      // too.
      EXPECT_EQ(::kill(forker->child, 0), -1) << "the forked vassal was ended and reaped";
    }
    auto kv = kv::connect(role);
    // Starts false, so an entry that was never published fails like one not marked finished.
    bool finished = false;
    kv->get(kv::EntryKind::JobLeader, b(id),
            [&](const kv::Entry& e) { finished = decode_msg_exact<scheduler::ParallelSession>(e.metadata).finished; });
    EXPECT_TRUE(finished);
  }
}

}  // namespace
}  // namespace vorn::run
