// The sender against the ClickHouse stand-in (one daemon per program) and a silent server.
#include <gtest/gtest.h>

#include <mutex>

#include "api/db/ch_client.h"
#include "base/log.h"
#include "fork_child.h"
#include "net_fixture.h"
#include "recording_db.h"
#include "tracer/tele_sender.h"
#include "tracer/tracer.h"

namespace vorn::tracer {
namespace {

using namespace std::chrono;
using testing::fast;
using env::testing::ScriptedServer;
using env::testing::StandIn;
using testing::log_row;
using testing::span_row;

using env::testing::collector_role;

// Error events of the database client.
struct DbErrors : log::Sink {
  // The sender's own thread may log while the test reads, hence the lock. Other targets and levels
  // are dropped, so unrelated log lines cannot upset the exact comparisons.
  void write(const log::Record& r) override {
    std::lock_guard lock(mu);
    if (r.target == "db" && r.level == log::Level::Error) messages.push_back(r.message);
  }
  // Empties the list as it reads it: each call returns only the errors since the last one.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(messages, {});
  }
  std::mutex mu;
  std::vector<std::string> messages;
};

// The column names and the tied fields must keep the same order and number, also in the row types
// below. A column added to one list belongs in the other.
struct IdRow {
  uint64_t id = 0;
  static constexpr std::string_view kRowName = "IdRow";
  static constexpr std::array<std::string_view, 1> kColumns = {"id"};
  static auto row_fields(auto& s) { return std::tie(s.id); }
};
struct SpanIdRow {
  uint64_t id = 0;
  uint64_t parent_id = 0;
  Uuid resource_id;
  static constexpr std::string_view kRowName = "SpanIdRow";
  static constexpr std::array<std::string_view, 3> kColumns = {"id", "parent_id", "resource_id"};
  static auto row_fields(auto& s) { return std::tie(s.id, s.parent_id, s.resource_id); }
};
struct ResRow {
  Uuid id;
  uint32_t pid = 0;
  uint32_t ppid = 0;
  static constexpr std::string_view kRowName = "ResRow";
  static constexpr std::array<std::string_view, 3> kColumns = {"id", "pid", "ppid"};
  static auto row_fields(auto& s) { return std::tie(s.id, s.pid, s.ppid); }
};
struct MsgRow {
  std::string msg;
  static constexpr std::string_view kRowName = "MsgRow";
  static constexpr std::array<std::string_view, 1> kColumns = {"msg"};
  static auto row_fields(auto& s) { return std::tie(s.msg); }
};

class SenderOnStandIn : public ::testing::Test {
 protected:
  // One daemon serves the whole suite and its rows outlive each test, so every test works under a
  // fresh job id and filters by it.
  static void SetUpTestSuite() { daemon_ = new StandIn(); }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  // The log sink is shared by the process, so the old one is kept and put back in TearDown.
  void SetUp() override {
    errors_ = std::make_shared<DbErrors>();
    old_sink_ = log::set_sink(errors_);
  }
  void TearDown() override { log::set_sink(old_sink_); }

  static std::string db_url() { return daemon_->db_url(); }
  // Reads back through a client of its own, not through the sender. The query has no ORDER BY, so
  // a caller that mixes rows of several processes sorts the result.
  static std::vector<uint64_t> span_ids(const Uuid& job) {
    auto c = api::ChClientSync::create(collector_role(db_url()));
    std::vector<uint64_t> ids;
    for (const auto& r : api::run_query([&] {
           return c.inner().query("SELECT id FROM spans WHERE job_id = ?").bind(job).fetch_all<IdRow>();
         }))
      ids.push_back(r.id);
    return ids;
  }
  static StandIn* daemon_;
  std::shared_ptr<DbErrors> errors_;
  std::shared_ptr<log::Sink> old_sink_;
};
StandIn* SenderOnStandIn::daemon_ = nullptr;

TEST_F(SenderOnStandIn, BufferedRowsArriveInOrderWithTheJobId) {
  const Uuid job = Uuid::new_v4();
  TeleSender s(fast());
  // Sent before there is a job id, a database or a thread: the rows wait in the queue. That they
  // are later found under the job shows that the id also reaches rows queued before it was set.
  s.send_span(span_row(11));
  s.send_log(log_row("before configure"));
  s.send_span(span_row(12));
  s.set_job_id(job);
  s.configure(collector_role(db_url()), TracerConfig{});
  s.start_thread("tele_sender");
  s.send_span(span_row(13));
  db::Resource r;
  r.id = Uuid::new_v4();
  r.short_id = "p7";
  s.send_resource(r);
  // Without a limit the flush waits for the writes, so the queries below need no retry.
  s.flush(std::nullopt);
  EXPECT_EQ(span_ids(job), (std::vector<uint64_t>{11, 12, 13}));
  auto c = api::ChClientSync::create(collector_role(db_url()));
  auto logs = api::run_query(
      [&] { return c.inner().query("SELECT msg FROM logs WHERE job_id = ?").bind(job).fetch_all<MsgRow>(); });
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].msg, "before configure");
  auto res = api::run_query(
      [&] { return c.inner().query("SELECT * FROM resources WHERE id = ?").bind(r.id).fetch_all<db::Resource>(); });
  // Compares the whole row, so every field of a resource has to survive the trip through the
  // database.
  EXPECT_EQ(res, std::vector{r});
  EXPECT_EQ(errors_->take(), std::vector<std::string>{});
}

// Rows of failed writes are gone and logged; writing goes on when the database is back.
TEST_F(SenderOnStandIn, DatabaseDownThenBack) {
  const Uuid job = Uuid::new_v4();
  TeleSender s(fast());
  s.set_job_id(job);
  s.configure(collector_role(db_url()), TracerConfig{});
  s.start_thread("tele_sender");
  s.send_span(span_row(21));
  s.flush(std::nullopt);
  using env::testing::qk_path;
  using env::testing::run_program;
  const std::map<std::string, std::optional<std::string>> home{{"HOME", daemon_->home().string()},
                                                               {"VORN_HOME", std::nullopt}};
  ASSERT_EQ(run_program({qk_path(), "daemon", "down"}, home), 0);
  s.send_span(span_row(22));
  // The flush returns although the write fails: the rows are given up, not kept for another try.
  s.flush(std::nullopt);
  auto errs = errors_->take();
  ASSERT_EQ(errs.size(), 1u);
  // A search from position 0 that must match there is a prefix test. The cause after the prefix is
  // left open.
  EXPECT_EQ(errs[0].rfind(fmt::format("DB insert failed on {} as collector: ", db_url()), 0), 0u) << errs[0];
  ASSERT_EQ(run_program({qk_path(), "daemon", "up", "--bg"}, home), 0);
  s.send_span(span_row(23));
  s.flush(std::nullopt);
  // 22 is missing for good. The same sender writes 23 without a new configure or start_thread.
  EXPECT_EQ(span_ids(job), (std::vector<uint64_t>{21, 23}));
}

// A server that takes the request and never answers: a flush with a limit returns at it, and
// stopping the thread waits no longer than the insert's own limit.
TEST(SenderOnSilentServer, FlushAndStopAreBounded) {
  ScriptedServer silent([](const std::string&) { return std::string(); });
  auto errors = std::make_shared<DbErrors>();
  auto old = log::set_sink(errors);
  TeleSettings st;
  // One second longer than the flush limit below, so the two limits can be told apart by the
  // clock.
  st.insert_timeout = seconds(6);
  TeleSender s(st);
  s.configure(collector_role(silent.url()), TracerConfig{});
  s.start_thread("tele_sender");
  s.send_span(span_row(31));
  const auto t0 = steady_clock::now();
  s.flush(seconds(5));
  const auto flushed = steady_clock::now() - t0;
  EXPECT_GE(flushed, seconds(5));
  // Staying below 6 s shows that the flush ended at its own limit, not because the insert gave up.
  EXPECT_LT(flushed, milliseconds(5800));
  s.stop_thread();
  const auto stopped = steady_clock::now() - t0;
  // Both times count from t0: the insert ends after 6 s, about one second into stop_thread. A
  // second attempt would bring the total to about 12 s and break the upper bound.
  EXPECT_GE(stopped, seconds(6));
  EXPECT_LT(stopped, milliseconds(7500));
  EXPECT_EQ(errors->take(),
            std::vector<std::string>{fmt::format("DB insert failed on {} as collector: DB call timed out after 6s", silent.url())});
  // This test does not use the fixture, so it has to restore the sink itself.
  log::set_sink(old);
}

TEST_F(SenderOnStandIn, ForkedChildShipsItsRowsOnce) {
  const Uuid job = Uuid::new_v4();
  TeleSender s(fast());
  s.set_job_id(job);
  s.configure(collector_role(db_url()), TracerConfig{});
  s.start_thread("tele_sender");
  s.send_span(span_row(41));
  s.flush(std::nullopt);
  // The sender thread has ended before the fork, so only the calling thread is involved and 42
  // stays in the queue.
  s.stop_thread();
  s.send_span(span_row(42));  // left in the stopped queue at the fork
  // The child never calls start_thread: sending and flushing are enough to ship its row, and the
  // label shows that it runs a sender of its own. Exit code 2 means a wrong label.
  const int code = testing::run_in_child([&] {
    s.send_span(span_row(43));
    s.flush(std::nullopt);
    return s.label() == "tele_sender_fork" ? 0 : 2;
  });
  EXPECT_EQ(code, 0);
  // The parent's next thread takes over the queue that the stopped one left, and so writes 42.
  s.start_thread("tele_sender");
  s.flush(std::nullopt);
  auto ids = span_ids(job);
  std::sort(ids.begin(), ids.end());
  // The full list is compared, so a 42 shipped by both processes would show up twice. Sorting
  // removes the order between the processes.
  EXPECT_EQ(ids, (std::vector<uint64_t>{41, 42, 43}));
}


// The process tracer against the stand-in, in a child of its own (one tracer per process):
// the spans open at configure go out with the resource id and the root parent, and again
// when finished; a forked grandchild's resource row follows its setup_post_fork.
TEST_F(SenderOnStandIn, TracerShipsOpenSpansAndForkedIdentities) {
  const Uuid job = Uuid::new_v4();
  const std::string url = db_url();
  const int code = testing::run_in_child([&] {
    Tracer& t = Tracer::instance();
    // Opened before configure, so the tracer has to pick up a span that is already running.
    SpanRef open = enter_span(db::Span::create("test", "open at configure"));
    t.configure(TracerConfig::create(), collector_role(url), "vassal-1", std::nullopt, "vassal", job, true, 777);
    EXPECT_TRUE(open.finish(1));
    t.sender().flush(seconds(20));
    auto c = api::ChClientSync::create(collector_role(url));
    auto rows = api::run_query([&] {
      return c.inner().query("SELECT id, parent_id, resource_id FROM spans WHERE job_id = ?").bind(job).fetch_all<SpanIdRow>();
    });
    const Uuid res = t.resource()->id;
    size_t open_rows = 0, root_rows = 0;
    for (const auto& r : rows) {
      EXPECT_EQ(r.resource_id, res);
      if (r.id == open.span_id()) ++open_rows;
      if (r.parent_id == 777) ++root_rows;
    }
    // Starting and finishing each ship a row with the same span id, so a count of 2 is no
    // duplicate.
    EXPECT_EQ(open_rows, 2u);  // in progress at configure, then finished
    EXPECT_EQ(root_rows, 1u);
    // The threads are stopped before the fork and started again after it, in the grandchild and
    // here.
    t.stop_threads();
    const pid_t self = ::getpid();
    const int grandchild = testing::run_in_child([&] {
      auto cont = t.setup_post_fork("w1", std::nullopt, "worker", std::nullopt, {});
      // Declared outside the `if` so that a continued span stays open during the flush.
      // setup_post_fork may return none.
      std::optional<SpanRef> span;
      if (cont) span.emplace(enter_span(std::move(*cont)));
      t.start_threads();
      t.sender().flush(seconds(20));
      return 0;
    });
    EXPECT_EQ(grandchild, 0);
    t.start_threads();
    auto res_rows = api::run_query([&] {
      // The daemon is shared, so the short id alone might match other rows. The parent's pid
      // narrows the query to this grandchild.
      return c.inner().query("SELECT id, pid, ppid FROM resources WHERE short_id = 'w1' AND ppid = ?")
          .bind(static_cast<uint64_t>(self))
          .fetch_all<ResRow>();
    });
    EXPECT_EQ(res_rows.size(), 1u);
    for (const auto& r : res_rows) {
      EXPECT_NE(r.id, res);
      EXPECT_NE(r.pid, static_cast<uint32_t>(self));
    }
    // A failed expectation in a forked child does not reach the parent's test result, so the exit
    // code has to carry it.
    return ::testing::Test::HasFailure() ? 1 : 0;
  }, seconds(60));
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace vorn::tracer
