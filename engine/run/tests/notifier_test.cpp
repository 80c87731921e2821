/*
 * Drives Notifier against a local scripted HTTP server and a clock moved by hand, then checks the
 * requests received and the log lines captured. Failures are recorded by handle_test_failure,
 * withdrawn by clear_failed and sent by send_failing once 30 s have passed since the first pending
 * one. Sending them, or sending the finished notification, sets a latch that failing_done reports.
 * The last tests cover Notifier::create, which ends up with no recipients when the job has no user
 * email or the database doesn't answer.
 */
#include "run/notifier.h"

#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "net_fixture.h"
#include "api/db/ch_client.h"
#include "env/ci_meta.h"
#include "env/env_config.h"
#include "db/telemetry.h"
#include "scheduler/session_report.h"

namespace vorn::run {
namespace {
// Its own namespace: the test programs are also built as unity batches.
namespace notifier_test {

using namespace std::chrono_literals;
using env::testing::http_answer;
using env::testing::ScriptedServer;

// Records every request body and answers with `status` (0: never answers).
struct Web {
  explicit Web(int status)
      : server([this, status](const std::string& head) {
          // The server may call this from its own thread while the test reads the count, hence the
          // lock. The request is recorded before the answer goes out, so a sender that has its
          // answer can rely on the count.
          std::lock_guard lock(mu);
          heads.push_back(head);
          return status ? http_answer(status, "{}") : std::string();
        }) {}
  size_t count() {
    std::lock_guard lock(mu);
    return heads.size();
  }
  std::mutex mu;
  std::vector<std::string> heads;
  // Declared last so that the mutex and the list exist before the server can call the handler, and
  // outlive it on destruction.
  ScriptedServer server;
};

struct FakeClock {
  std::chrono::steady_clock::time_point t{};
  NotifierSettings settings() {
    NotifierSettings s;
    // The lambda keeps a pointer to this clock, so the clock must outlive the notifier; the tests
    // declare it first.
    s.now = [this] { return t; };
    // Runs in real time, not on the fake clock, and keeps the case of a server that never answers
    // short.
    s.send_timeout = 500ms;
    return s;
  }
};

// The values are positional, so reordering the fields of NotifyConfig would swap the switches
// without a compile error.
api::NotifyConfig switches(bool started, bool finished, bool failing) { return {started, finished, failing}; }

pgraph::JobRef job() {
  pgraph::JobRef j;
  j.pretty_id = "j7.1";
  return j;
}

// Walks through one full cycle: failures recorded, all withdrawn, a new one recorded, sent once,
// then nothing more accepted.
TEST(Notifier, FailingStateMachine) {
  Web web(200);
  FakeClock clock;
  Notifier n({{api::NotifyUserUser{"gh", "1"}, switches(false, true, true)}}, web.server.url(), nullptr, job(),
             clock.settings());
  n.handle_test_failure("t1", "boom\r\nrest", false);
  clock.t += 10s;
  n.handle_test_failure("t2", "x", true);
  n.handle_test_failure("t1", "again", true);  // keeps its place, latest values
  ASSERT_EQ(n.pending_failures().size(), 2u);
  EXPECT_EQ(n.pending_failures()[0].name, "t1");
  EXPECT_EQ(n.pending_failures()[0].first_line, "again");
  EXPECT_TRUE(n.pending_failures()[0].is_final);

  // Both failures pass on a later attempt, so the wait begun by the first one must not carry over
  // to the next failure.
  n.clear_failed("t1");
  n.clear_failed("t2");
  clock.t += 20s;  // 30 s after the first failure, nothing pending: back to idle
  n.send_failing("L");
  EXPECT_EQ(web.count(), 0u);
  EXPECT_FALSE(n.failing_done());

  n.handle_test_failure("t3", "first\nsecond", true);
  clock.t += 29s + 999ms;  // the new failure waits its own 30 s
  n.send_failing("L");
  EXPECT_EQ(web.count(), 0u);
  // The limit is inclusive: 29.999 s sent nothing, and exactly 30 s is enough.
  clock.t += 1ms;
  n.send_failing("L");
  ASSERT_EQ(web.count(), 1u);
  EXPECT_TRUE(n.failing_done());
  EXPECT_NE(web.heads[0].find("POST /api/collector/notifyUser "), std::string::npos);

  n.handle_test_failure("t4", "late", true);  // after the latch: ignored
  // The one entry is t3: sending leaves the list as it is, and t4 was not added.
  EXPECT_EQ(n.pending_failures().size(), 1u);
  clock.t += 60s;
  n.send_failing("L");
  EXPECT_EQ(web.count(), 1u);
}

// The master's entry for finished test tasks: which results count as failures.
TEST(Notifier, TaskResultsTheMasterHandsOver) {
  FakeClock clock;
  // This test never sends anything, so the address needs no server behind it.
  Notifier n({{api::NotifyUserUser{"gh", "1"}, switches(false, true, true)}}, "http://127.0.0.1:9", nullptr, job(),
             clock.settings());
  struct Case {
    pgraph::SpanResult result;
    bool rescheduled;
    bool pending;
    bool is_final;
  };
  // The four failing results are recorded, and a rescheduled one is not final because another
  // attempt follows. The other three, Killed among them, leave nothing pending.
  const Case cases[] = {{pgraph::SpanResult::Failed, false, true, true},
                        {pgraph::SpanResult::Error, true, true, false},
                        {pgraph::SpanResult::InternalError, false, true, true},
                        {pgraph::SpanResult::Timeout, false, true, true},
                        {pgraph::SpanResult::Ok, false, false, false},
                        {pgraph::SpanResult::Killed, false, false, false},
                        {pgraph::SpanResult::SkippedInCode, false, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} rescheduled={}", c.result, c.rescheduled));
    db::Span row = db::Span::create("test", "t1");
    row.error = "boom\nmore";
    // Seeds a final failure under the same name. A non-failing result must therefore remove it,
    // not merely add nothing, and a failing one must overwrite both its text and its final flag.
    n.handle_test_failure("t1", "earlier", true);
    row.result = static_cast<uint8_t>(c.result);
    notify_task_finished(n, row, c.rescheduled);
    ASSERT_EQ(n.pending_failures().size(), c.pending ? 1u : 0u);
    if (c.pending) {
      EXPECT_EQ(n.pending_failures()[0].first_line, "boom");
      EXPECT_EQ(n.pending_failures()[0].is_final, c.is_final);
    }
    // Empties the list so that a case can't pass on the entry of the one before.
    n.clear_failed("t1");
  }
}

TEST(Notifier, FinishedFactsOfASessionReport) {
  scheduler::SessionReport r;
  r.num_workers = 8;
  r.num_nodes = 2;
  r.result = pgraph::SpanResult::Failed;
  r.job_url = "https://web/jobs/1";
  // Differs from the 8 planned workers on purpose of the check: the planned number must come from
  // num_workers, while the joined number stays in the report.
  r.report.total_workers = 7;
  r.failed_tasks = {{"t1", "boom"}, {"t2", ""}};
  const FinishedFacts f = finished_facts(r, "https://web", true);
  EXPECT_EQ(f.web_link, "https://web/jobs/1");
  EXPECT_EQ(f.web_addr, "https://web");
  EXPECT_TRUE(f.selection_on);
  EXPECT_EQ(f.planned_workers, 8u);
  EXPECT_EQ(f.n_nodes, 2u);
  EXPECT_EQ(f.result, pgraph::SpanResult::Failed);
  EXPECT_EQ(f.job, r.report);
  ASSERT_EQ(f.failed_tasks.size(), 2u);
  EXPECT_EQ(f.failed_tasks[1].name, "t2");
  EXPECT_EQ(f.failed_tasks[0].message, "boom");
}

// When no recipient has the failing switch on, failures are not even stored. The 31 s step goes
// past the waiting time, so an unset latch shows that nothing was sent.
TEST(Notifier, NobodyWantsFailingRecordsNothing) {
  FakeClock clock;
  Notifier n({{api::NotifyUserEmailOnly{"a@b"}, api::NotifyConfig{}}}, "http://127.0.0.1:9", nullptr, job(),
             clock.settings());
  n.handle_test_failure("t1", "boom", true);
  EXPECT_TRUE(n.pending_failures().empty());
  clock.t += 31s;
  n.send_failing("L");
  EXPECT_FALSE(n.failing_done());
}

TEST(Notifier, FinishedSplitsAccountsAndAddresses) {
  Web web(200);
  FakeClock clock;
  // Of the three recipients the second wants just the started notification. The finished one goes
  // to the first account and, in a request of its own, to the plain address, which receives it
  // with default switches.
  Notifier n({{api::NotifyUserUser{"gh", "1"}, switches(false, true, false)},
              {api::NotifyUserUser{"gh", "2"}, switches(true, false, false)},
              {api::NotifyUserEmailOnly{"a@b"}, api::NotifyConfig{}}},
             web.server.url(), nullptr, job(), clock.settings());
  EXPECT_EQ(n.enabled_recipients(&api::NotifyConfig::notify_job_started).size(), 1u);
  FinishedFacts f;
  f.web_link = "L";
  f.job.run_start_time = UtcTime{};
  testing::LogCapture logs;
  n.send_finished(f);
  // The finished notification also closes the failing one, though none was sent, so that no "still
  // running" message can follow it.
  EXPECT_TRUE(n.failing_done());
  ASSERT_EQ(web.count(), 2u);
  auto lines = logs.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "INFO Sending finished notification for j7.1 to gh:1");
  EXPECT_EQ(lines[1], "INFO Sending finished notification for j7.1 to email:a@b");
}

// A failed send costs one warning and doesn't throw, whether the server answers with an error
// status or not at all.
TEST(Notifier, FailedSendsWarnOnce) {
  struct Case {
    int status;
    const char* warning;
  } cases[] = {
      {404, "WARNING Sending started notification failed: notifyUser returned 404 Not Found"},
      {500, "WARNING Sending started notification failed: notifyUser returned 500 Internal Server Error"},
      {0, "WARNING Sending started notification failed: "},
  };
  for (const auto& c : cases) {
    // A status of 0 makes the send run into the 500ms timeout. The text after the colon is left
    // open in that case, which is why the warnings are compared by prefix.
    Web web(c.status);
    FakeClock clock;
    Notifier n({{api::NotifyUserUser{"gh", "1"}, switches(true, true, false)}}, web.server.url(), nullptr, job(),
               clock.settings());
    testing::LogCapture logs;
    n.send_started(StartedFacts{});
    auto lines = logs.take();
    ASSERT_EQ(lines.size(), 2u) << c.status;
    EXPECT_TRUE(lines[1].starts_with(c.warning)) << lines[1];
    EXPECT_EQ(web.count(), 1u);  // no retry
  }
}

TEST(Notifier, EmptyEmailQueriesNothing) {
  // Plays the database here; its request count proves that the lookup ends before any query when
  // the job carries no user id.
  Web db(200);
  auto ch = api::ChClientSync::create(env::testing::collector_role(db.server.url()));
  env::EnvConfig env;
  testing::LogCapture logs;
  auto n = Notifier::create(ch, env, nullptr, env::CiMeta{}, job());
  EXPECT_TRUE(n.recipients().empty());
  EXPECT_EQ(db.count(), 0u);
  EXPECT_EQ(logs.take(), std::vector<std::string>{"INFO No CI user email for j7.1, notifications disabled"});
}

TEST(Notifier, WedgedDatabaseBoundsTheLookup) {
  Web db(0);
  auto ch = api::ChClientSync::create(env::testing::collector_role(db.server.url()));
  auto j = job();
  // A non-empty id is needed to get past the early return for jobs without an email and reach the
  // query.
  j.user_id = "Ann@Example.org";
  NotifierSettings s;
  s.lookup_limit = 300ms;
  testing::LogCapture logs;
  auto start = std::chrono::steady_clock::now();
  auto n = Notifier::create(ch, env::EnvConfig{}, nullptr, env::CiMeta{}, j, s);
  // The lookup limit is 300ms; the much wider bound leaves room for slow machines and still
  // catches a lookup that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(n.recipients().empty());
  auto lines = logs.take();
  ASSERT_FALSE(lines.empty());
  // The log may hold other lines before it, so just the last one is checked. The failed lookup
  // turns into a warning and an empty recipient list, and the job can go on.
  EXPECT_TRUE(lines.back().starts_with("WARNING Cannot resolve notification recipients: ")) << lines.back();
}

}  // namespace notifier_test
}  // namespace
}  // namespace vorn::run
