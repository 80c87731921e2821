// Status saves against a real database: a silent one never holds up the poll, and the row
// read back is the last version written.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "api/db/ch_client.h"
#include "base/log.h"
#include "env/services_outage.h"
#include "net_fixture.h"
#include "sched_fixture.h"
#include "test_util.h"

namespace vorn::scheduler::testing {
namespace {

using SR = SpanResult;

struct DbSched {
  explicit DbSched(const env::RoleConfig& role, nanoseconds limit, std::shared_ptr<const TerminationCheck> crash = {}) {
    SchedulerArgs a;
    a.seams.crash = std::move(crash);
    auto h = std::make_unique<ScriptedHub>(clock);
    hub = h.get();
    a.hub = std::move(h);
    a.db = role;
    a.env = role.env;
    a.env.web_addr = "http://web.example";
    a.clock = clock;
    a.job.id = Uuid::new_v4();
    a.job.serial = 1;
    a.job.trigger = "manual";
    a.settings.status_save_interval = 1s;
    a.settings.status_save_limit = limit;
    s = Scheduler::create(std::move(a));
    s->add_worker(0, ClientType::Pytest);
  }
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  ScriptedHub* hub = nullptr;
  std::unique_ptr<Scheduler> s;
};

double wall_secs(auto&& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST(StatusSave, SilentDatabaseDoesNotStallThePoll) {
  uint16_t port = 0;
  const int fd = listen_loopback(port);  // accepts into the backlog, never answers
  log::CaptureSink cap;
  {
    DbSched d(env::testing::collector_role(fmt::format("http://127.0.0.1:{}/clickhouse", port)), 1s);
    d.hub->push({worker_hello(0, process_uuid(0))});
    d.s->poll(0ns, [](const hub::ClientKey&, std::span<const uint8_t>) { return std::vector<uint8_t>{0xff}; });
    for (int i = 0; i < 4; ++i) {
      d.clock->advance(2s);  // a periodic save is due at every poll
      d.hub->push({worker_message(0, w2s::RequestWork{0})});
      const double t = wall_secs([&] { d.s->poll(0ns, nullptr); });
      EXPECT_LT(t, 0.1) << "poll " << i;
    }
    // The explicit save waits for its own row, the limit in all.
    EXPECT_LT(wall_secs([&] { d.s->finish(); }), 1.5);
  }
  ::close(fd);
  bool timed_out = false;
  for (const auto& m : cap.messages(log::Level::Error))
    timed_out |= m.starts_with("Cannot save job status: ") && m.find("timed out") != std::string::npos;
  EXPECT_TRUE(timed_out);
}

// Ctrl-C is the user's end of the run: a silent database holds neither the signaled poll nor
// the final save longer than the short wait (the rows stay queued for the saver).
TEST(StatusSave, SignaledRunWaitsBrieflyOnASilentDatabase) {
  uint16_t port = 0;
  const int fd = listen_loopback(port);
  log::CaptureSink cap;
  {
    auto term = std::make_shared<FakeTermination>();
    term->signal = 2;
    term->name = "SIGINT";
    DbSched d(env::testing::collector_role(fmt::format("http://127.0.0.1:{}/clickhouse", port)), 3s, term);
    d.hub->push({worker_hello(0, process_uuid(0))});
    d.s->poll(0ns, [](const hub::ClientKey&, std::span<const uint8_t>) { return std::vector<uint8_t>{0xff}; });
    term->terminated = true;
    const double signaled = wall_secs([&] { EXPECT_THROW(d.s->poll(0ns, nullptr), Error); });
    const double finished = wall_secs([&] { d.s->finish(); });
    const nanoseconds wait = d.s->settings.signaled_save_wait;
    EXPECT_LT(signaled, std::chrono::duration<double>(wait).count() + 0.5);
    EXPECT_LT(finished, std::chrono::duration<double>(wait).count() + 0.5);
    EXPECT_EQ(d.s->job.result, static_cast<uint8_t>(SR::Killed));
    EXPECT_TRUE(env::services_deadline().has_value());
  }
  env::clear_services_deadline();
  ::close(fd);
}

TEST(StatusSave, FinalRowWins) {
  env::testing::StandIn daemon;
  const env::RoleConfig role = env::testing::collector_role(daemon.db_url());
  Uuid id;
  {
    DbSched d(role, 10s);
    id = d.s->job.id;
    d.s->report.selected.n_expected = 2;
    for (int i = 0; i < 3; ++i) {
      d.clock->advance(2s);
      d.s->report.selected.passed.num = static_cast<uint64_t>(i);
      d.s->poll(0ns, nullptr);
    }
    d.s->report.selected.passed.num = 2;
    d.s->finish();
  }
  const auto c = api::ChClientSync::create(role);
  const auto row = c.block_on([&] {
    return c.inner().query("SELECT * FROM job_status FINAL WHERE id = ?").bind(id).fetch_one<db::JobStatus>();
  });
  EXPECT_EQ(row.result, static_cast<uint8_t>(SR::Ok));
  EXPECT_EQ(row.num_ok, 2u);
  EXPECT_NE(row.report.find(R"("passed":{"num":2,)"), std::string::npos) << row.report;
}

}  // namespace
}  // namespace vorn::scheduler::testing
