// A real SIGTERM to a process whose scheduler is polling: the poll ends with Signaled and the
// job row in the ClickHouse stand-in says KILLED, "Killed by SIGTERM (15)".
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "api/db/ch_client.h"
#include "hub/direct/direct_socket.h"
#include "net_fixture.h"
#include "sched_fixture.h"
#include "scheduler/tracer_seams.h"
#include "tracer/crash_handler.h"
#include "test_util.h"

namespace vorn::scheduler::testing {
namespace {

TEST(SchedulerSignal, SigtermInThePollWritesAKilledRow) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the stand-in's client threads and a fork";
#endif
  env::testing::StandIn daemon;
  const env::RoleConfig role = env::testing::collector_role(daemon.db_url());
  db::JobStatus job;
  job.id = Uuid::new_v4();
  job.serial = 1;
  job.git_hash = "unknown";
  job.trigger = "manual";

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    // The process's crash handler records the signal; the scheduler asks it on every poll.
    auto crash = std::make_shared<tracer::CrashHandler>();
    crash->register_signals({SIGTERM});
    int code = 10;
    try {
      uint16_t port = 0;
      SchedulerArgs a;
      a.hub = std::make_unique<hub::DirectSocketHub>(listen_loopback(port));
      a.job = job;
      a.db = role;
      a.env = role.env;
      a.seams = tracer_seams(crash);
      auto s = Scheduler::create(std::move(a));
      s->add_worker(0, ClientType::Pytest);
      (void)!::write(ready[1], "r", 1);
      for (int i = 0; i < 200; ++i) s->poll(std::chrono::milliseconds(100), nullptr);
      code = 11;
    } catch (const Error& e) {
      code = e.code() == ErrorCode::Signaled ? 0 : 12;
    } catch (...) {
      code = 13;
    }
    _exit(code);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // into the hub's wait
  ASSERT_EQ(::kill(child, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the poll ends with Signaled";

  const auto db = api::ChClientSync::create(role);
  const auto rows = api::run_query([&] {
    return db.inner().query("SELECT * FROM job_status FINAL WHERE id = ?").bind(job.id).fetch_all<db::JobStatus>();
  });
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].result, static_cast<uint8_t>(SpanResult::Killed));
  EXPECT_EQ(rows[0].error, "Killed by SIGTERM (15)");
}

}  // namespace
}  // namespace vorn::scheduler::testing
