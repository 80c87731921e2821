// The database client against the stand-in daemon (one per program) and loopback listeners.
#include "api/db/ch_client.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "api/find_baseline.h"
#include "base/log.h"
#include "db/job_status.h"
#include "db/telemetry.h"
#include "net_fixture.h"

namespace vorn::api {
namespace {

using namespace std::chrono;
using env::testing::ScriptedServer;
using env::testing::StandIn;

using env::testing::collector_role;

// Collects log events of the "db" target.
struct Events : log::Sink {
  // Whichever thread logs runs this, so the target test and both appends sit under one lock. An
  // error-level record of the "db" target lands in both lists, so draining one list does not hide
  // the record from a test that reads the other.
  void write(const log::Record& r) override {
    std::lock_guard lock(mu);
    if (r.target != "db") return;
    messages.push_back(r.message);
    if (r.level >= log::Level::Error) errors.push_back(r.message);
  }
  // Hands over what has gathered and leaves an empty list, so the next call reports only what was
  // logged in between. The error list is separate and keeps its entries.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(messages, {});
  }
  // Drains the error list alone. The outage test calls it between its phases so that each phase is
  // counted by itself.
  std::vector<std::string> take_errors() {
    std::lock_guard lock(mu);
    return std::exchange(errors, {});
  }
  std::mutex mu;
  std::vector<std::string> messages;
  std::vector<std::string> errors;
};

// Row type for a one-column result. kColumns and the members tied in row_fields describe the same
// fields and must stay in the same order. The auto& parameter binds to const and mutable rows
// alike, so one function serves both inserting and fetching.
struct SerialRow {
  uint64_t serial = 0;
  static constexpr std::string_view kRowName = "SerialRow";
  static constexpr std::array<std::string_view, 1> kColumns = {"serial"};
  static auto row_fields(auto& s) { return std::tie(s.serial); }
};

// Receives a column called n, which is why the queries that fetch it alias their expression with
// AS n.
struct CountRow {
  uint64_t n = 0;
  static constexpr std::string_view kRowName = "CountRow";
  static constexpr std::array<std::string_view, 1> kColumns = {"n"};
  static auto row_fields(auto& s) { return std::tie(s.n); }
};

// One daemon, and so one database, serves the suite: rows that one test stores can still be there
// in the next. Tests therefore look rows up by a fresh id or by a profile name with a random
// suffix. The log sink is replaced per test instead, so messages do not carry over.
class StandInTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { daemon_ = new StandIn(); }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  // set_sink returns the sink it replaces. TearDown has to put that one back, or later tests would
  // go on logging into this test's Events.
  void SetUp() override {
    events_ = std::make_shared<Events>();
    old_sink_ = log::set_sink(events_);
  }
  void TearDown() override { log::set_sink(old_sink_); }

  static std::string db_url() { return daemon_->db_url(); }
  // local: plain bodies; compose over http: LZ4 both ways.
  static ChClientSync client(bool lz4) {
    return ChClientSync::create(collector_role(db_url(), lz4 ? env::EnvType::Compose : env::EnvType::Local));
  }

  static StandIn* daemon_;
  std::shared_ptr<Events> events_;
  std::shared_ptr<log::Sink> old_sink_;
};
StandIn* StandInTest::daemon_ = nullptr;

// Builds a job row with a random id. The date is the start cut down to midnight UTC:
// at(1'700'000'000) is 2023-11-14 22:13:20, so the row gets 2023-11-14. time equals start_time; a
// test that wants a newer version of the same job copies the row and raises time itself.
db::JobStatus job(std::string profile, std::string branch, uint8_t result, UtcTime start) {
  db::JobStatus j;
  j.id = Uuid::new_v4();
  j.date = floor<days>(start);
  j.serial = 1;
  j.start_time = start;
  j.time = start;
  j.profile_uri = std::move(profile);
  j.branch = std::move(branch);
  j.git_hash = "unknown";
  j.trigger = "manual";
  j.result = result;
  return j;
}


UtcTime at(int64_t secs) { return UtcTime(seconds(secs)); }

// Runs a statement with exactly one placeholder, bound to id, and returns the rows found. It goes
// through run_query, so a failure arrives as the api Error and not as the client's ChError. The
// statement is moved out inside the lambda, so the lambda must run only once; a second run would
// find a moved-from string.
template <class T>
std::vector<T> fetch(const ChClientSync& c, std::string sql, const Uuid& id) {
  return run_query([&] { return c.inner().query(std::move(sql)).bind(id).fetch_all<T>(); });
}

// Sends five row types through insert and select, first with plain bodies and then with LZ4.
// Comparing entire structs catches a column that is lost, swapped or rounded. New ids in each
// round keep the second round from finding rows of the first.
TEST_F(StandInTest, EachRowTypeRoundTripsPlainAndLz4) {
  for (bool lz4 : {false, true}) {
    SCOPED_TRACE(lz4 ? "lz4" : "plain");
    ChClientSync c = client(lz4);
    const Uuid job_id = Uuid::new_v4();
    const Uuid res_id = Uuid::new_v4();

    db::JobStatus j = job("p/rt", "main", 1, at(1'700'000'000));
    j.id = job_id;
    j.report = std::string(3000, 'r');  // compresses
    // The span lends the single row as a range of one element, so no vector is needed.
    c.inner().insert<db::JobStatus>("job_status", std::span(&j, 1));
    auto jobs = fetch<db::JobStatus>(c, "SELECT * FROM job_status FINAL WHERE id = ?", job_id);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0], j);

    std::vector<db::Span> spans;
    for (int i = 0; i < 3; ++i) {
      db::Span s = db::Span::create("test", "t" + std::to_string(i));
      s.job_id = job_id;
      s.resource_id = res_id;
      // Gives 0, -1 and -2, so the signed column is tried at zero and below.
      s.rss_shared_delta = -i;
      // The value holds a tab, a single quote, a question mark and a backslash, characters that a
      // text format or a statement would have to escape.
      s.attribs = {{"k", "v\t'?\\"}, {"n", std::to_string(i)}};
      spans.push_back(s);
    }
    c.inner().insert<db::Span>("spans", spans);
    // The names t0, t1 and t2 sort in the order of insertion, so the result can be compared with
    // the vector as it stands. Without ORDER BY the row order is not defined.
    EXPECT_EQ(fetch<db::Span>(c, "SELECT * FROM spans WHERE job_id = ? ORDER BY name", job_id), spans);

    db::SubSpan sub{job_id, 7, "test", "root/test", 3, 1, 10, 5, 4, 2, at(1'700'000'001)};
    c.inner().insert<db::SubSpan>("sub_spans", std::span(&sub, 1));
    EXPECT_EQ(fetch<db::SubSpan>(c, "SELECT * FROM sub_spans WHERE job_id = ?", job_id), std::vector{sub});

    db::Log line{job_id, 9, "slug", res_id, "pytest", "scope", 42, at(1'700'000'002), 0, 20, "hello", {{"z", "1"}, {"a", "2"}}};
    c.inner().insert<db::Log>("logs", std::span(&line, 1));
    EXPECT_EQ(fetch<db::Log>(c, "SELECT * FROM logs WHERE job_id = ?", job_id), std::vector{line});

    db::Resource r;
    r.id = res_id;
    r.short_id = "w1";
    r.pid = 77;
    r.create_time = at(1'700'000'003);
    // 512.5 has an exact binary form, so comparing floats for equality is sound here.
    r.prev_total_rss_mb = 512.5f;
    r.restart_reason = db::restart_reason_text(db::restart::ReportedSignal{0});
    c.inner().insert<db::Resource>("resources", std::span(&r, 1));
    EXPECT_EQ(fetch<db::Resource>(c, "SELECT * FROM resources WHERE id = ?", res_id), std::vector{r});
  }
  // Work that succeeds must leave nothing in the "db" log, in either transfer mode.
  EXPECT_TRUE(events_->take().empty());
}

// Columns of a result must find their fields by name, not by position. The statement asks for
// serial and date first and for the rest in declared order, so reading by position would put
// values into the wrong fields.
TEST_F(StandInTest, ReorderedColumnsAndTheSelectList) {
  ChClientSync c = client(false);
  db::JobStatus j = job("p/order", "b", 2, at(1'700'000'100));
  // Differs from the 1 that job() sets, so the comparison covers a value chosen by this test.
  j.serial = 5;
  c.inner().insert<db::JobStatus>("job_status", std::span(&j, 1));
  // Two columns are placed by hand and the loop skips them, so each name appears once. Because the
  // rest comes from kColumns, a column added to the struct later is included without a change
  // here.
  std::string cols = "serial, date";
  for (auto name : db::JobStatus::kColumns)
    if (name != "serial" && name != "date") cols += fmt::format(", {}", name);
  auto rows = fetch<db::JobStatus>(c, fmt::format("SELECT {} FROM job_status FINAL WHERE id = ?", cols), j.id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], j);
}

// Row types that do not fit their table.
struct JobMissing {  // no `report`
  Uuid id;
  static constexpr std::string_view kRowName = "JobMissing";
  static constexpr std::array<std::string_view, 1> kColumns = {"id"};
  static auto row_fields(auto& s) { return std::tie(s.id); }
};
// The reverse of JobMissing: here the struct has a field for which the table has no column. The
// insert must be refused and the message must name that column.
struct LogExtra {
  Uuid job_id;
  std::string colour;
  static constexpr std::string_view kRowName = "LogExtra";
  static constexpr std::array<std::string_view, 2> kColumns = {"job_id", "colour"};
  static auto row_fields(auto& s) { return std::tie(s.job_id, s.colour); }
};
// The column names suit sub_spans, so a check of names alone would pass. Only the width of count
// differs, and the type check has to catch it.
struct SubMistyped {
  Uuid job_id;
  uint64_t parent_id = 0;
  std::string type, type_path;
  uint64_t count = 0;  // UInt32 in the table
  uint32_t failed = 0;
  uint64_t elapsed = 0, self_elapsed = 0, cpu = 0, self_cpu = 0;
  UtcTime time{};
  static constexpr std::string_view kRowName = "SubMistyped";
  static constexpr std::array<std::string_view, 11> kColumns = {
      "job_id", "parent_id", "type", "type_path", "count", "failed", "elapsed", "self_elapsed", "cpu", "self_cpu", "time"};
  static auto row_fields(auto& s) {
    return std::tie(s.job_id, s.parent_id, s.type, s.type_path, s.count, s.failed, s.elapsed, s.self_elapsed, s.cpu,
                    s.self_cpu, s.time);
  }
};

// Inserts one default-constructed row and returns the error text. An insert that goes through
// yields "no error", which makes the caller's comparison fail with a readable value. The error
// kind is checked here, once for the callers; an exception of another type is not caught and fails
// the test.
template <class T>
std::string insert_error(const ChClientSync& c, std::string_view table) {
  T row{};
  try {
    c.inner().insert<T>(table, std::span(&row, 1));
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Db);
    return e.message();
  }
  return "no error";
}

TEST_F(StandInTest, RowTypesThatDoNotFitTheirTable) {
  ChClientSync c = client(false);
  // Only the start of the list of missing columns is compared, so a column added further down the
  // table does not disturb the test.
  std::string missing = insert_error<JobMissing>(c, "job_status");
  EXPECT_TRUE(missing.starts_with("Database error: While processing struct JobMissing: the following non-default columns are missing:\n- external_id"))
      << missing;
  std::string extra = insert_error<LogExtra>(c, "logs");
  EXPECT_TRUE(extra.starts_with("Database error: While processing struct LogExtra: database schema has no column named colour.")) << extra;
  EXPECT_EQ(insert_error<SubMistyped>(c, "sub_spans"),
            "Database error: While processing column count: attempting to (de)serialize ClickHouse type UInt32 as UInt64 which is not compatible");
  // Three refused inserts give three log lines. The rule of one line per outage, tested below,
  // does not hold back failures of this kind.
  auto logged = events_->take();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_TRUE(logged[0].starts_with("DB insert failed on " + db_url() + " as collector: While processing struct JobMissing")) << logged[0];
  // Reads: a result with a column more than the row type.
  try {
    // The star yields the 21 columns the struct knows and the constant adds one more, hence the 22
    // against 21 in the expected text.
    run_query([&] { return c.inner().query("SELECT *, 1 AS extra FROM job_status FINAL LIMIT 1").fetch_one<db::JobStatus>(); });
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(e.message().starts_with("Database error: While processing struct JobStatus: database schema has 22 columns, but the struct definition has 21 fields.")) << e.message();
  }
}

// One bad row must sink the entire batch: the valid rows before and after it may not be stored
// either, and the failure gives one log line, not one per row.
TEST_F(StandInTest, FailingRowStoresNothingAndLogsOnce) {
  ChClientSync c = client(true);
  // The random suffix lets the count at the end see rows of this run only.
  const std::string profile = "p/fail-" + Uuid::new_v4().to_string();
  std::vector<db::JobStatus> rows;
  for (int i = 0; i < 5; ++i) rows.push_back(job(profile, "b", 1, at(1'700'000'000 + i)));
  // ClickHouse's Date counts days since 1970-01-01 in 16 bits. Day 65535 is 2149-06-06, so this is
  // the first day that does not fit. It sits in the third row, which means that two valid rows
  // have been handled before the failure.
  rows[2].date = db::Date(std::chrono::sys_days(std::chrono::year{2149} / 6 / 7));
  try {
    c.inner().insert<db::JobStatus>("job_status", rows);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Database error: 2149-06-07 cannot be represented as Date");
  }
  auto logged = events_->take();
  ASSERT_EQ(logged.size(), 1u);
  // The log line wraps the same cause in the address and the role, which the exception text leaves
  // out.
  EXPECT_EQ(logged[0], "DB insert failed on " + db_url() + " as collector: 2149-06-07 cannot be represented as Date");
  auto stored = run_query([&] {
    return c.inner().query("SELECT count() AS n FROM job_status WHERE profile_uri = ?").bind(profile).fetch_one<CountRow>();
  });
  // count() gives a row even when nothing matches, so fetch_one succeeds and n is 0.
  EXPECT_EQ(stored.n, 0u);
}

// A database out of reach is said once per outage (the first failure, at error level), not once
// per insert of every thread, until an insert succeeds again.
TEST_F(StandInTest, UnreachableDatabaseIsSaidOncePerOutage) {
  // Nothing is expected to listen on a port from free_port(), so inserts sent there fail at the
  // network level.
  const std::string gone = fmt::format("http://127.0.0.1:{}/clickhouse", env::testing::free_port());
  ChClientSync down = ChClientSync::create(collector_role(gone, env::EnvType::Local));
  ChClientSync up = client(false);
  auto errors = [&] { return events_->take_errors(); };
  const std::vector<db::JobStatus> rows{job("p/outage", "b", 1, at(1'700'000'000))};
  // The outage state belongs to the class and not to one client, so a failure in an earlier test
  // could have left it set. Clearing it first makes the count below independent of test order.
  ChClient::note_reached();
  // Each of the three inserts throws to its caller; only the logging is reduced to a single error.
  for (int i = 0; i < 3; ++i) EXPECT_THROW(down.inner().insert<db::JobStatus>("job_status", rows), Error);
  EXPECT_EQ(errors().size(), 1u);
  // This success goes through another client and still ends the outage for `down`, so the next
  // failure is logged again.
  up.inner().insert<db::JobStatus>("job_status", rows);
  EXPECT_THROW(down.inner().insert<db::JobStatus>("job_status", rows), Error);
  auto again = errors();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0].starts_with("DB insert failed on " + gone + " as collector: network error")) << again[0];
}

TEST_F(StandInTest, QueryEdges) {
  ChClientSync c = client(false);
  try {
    // A fresh random id matches no row. fetch_one treats that as an error, while fetch_all below
    // returns an empty vector for the same statement.
    run_query([&] { return c.inner().query("SELECT * FROM job_status FINAL WHERE id = ?").bind(Uuid::new_v4()).fetch_one<db::JobStatus>(); });
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Database error: no rows returned by a query that expected to return at least one row");
  }
  EXPECT_TRUE(run_query([&] {
                return c.inner().query("SELECT * FROM job_status FINAL WHERE id = ?").bind(Uuid::new_v4()).fetch_all<db::JobStatus>();
              }).empty());
  // Bind mismatches fail before anything is sent: the server is not even reachable here.
  ChClientSync dead = ChClientSync::create(collector_role("http://127.0.0.1:1/clickhouse", env::EnvType::Local));
  try {
    // Without run_query around it, the client's own ChError reaches the handler untranslated. The
    // two placeholders take 1 and 2, and the third bind finds no place left.
    dead.inner().query("SELECT ? + ?").bind(int32_t{1}).bind(int32_t{2}).bind(int32_t{3}).execute();
    ADD_FAILURE();
  } catch (const db::ChError& e) {
    EXPECT_EQ(e.code(), db::ChErrorKind::InvalidParams);
    EXPECT_EQ(e.message(), "invalid params: unexpected bind(), all arguments are already bound");
  }
  try {
    // One value for two placeholders: the second stays unbound, which is the opposite mistake with
    // its own text.
    dead.inner().query("SELECT ? + ?").bind(int32_t{1}).execute();
    ADD_FAILURE();
  } catch (const db::ChError& e) {
    EXPECT_EQ(e.message(), "invalid params: unbound query argument");
  }
  // A question mark inside quotes or comments is not a placeholder.
  const std::string_view tricky = "SELECT '?', \"?\", `?`, 'it''s ?', 'a\\'?' -- ?\n, ? /* ? */ # ?";
  // The search lands on the newline that ends the "--" comment. Newline, comma and space are three
  // characters, so adding 3 gives the index of the single real placeholder. The text uses both
  // ways to escape a quote, doubled and with a backslash; ending a string too early at either
  // would expose a question mark that must not count.
  EXPECT_EQ(db::find_placeholders(tricky), std::vector<size_t>{tricky.find("\n, ?") + 3});
  // Unreachable server: the network case.
  try {
    // execute() returns nothing, so the lambda returns a dummy 0 to give run_query a value.
    run_query([&] { dead.inner().query("SELECT 1").execute(); return 0; });
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(e.message().starts_with("Database connection failed: ")) << e.message();
  }
}

// Walks through the rules of the baseline lookup: which results count, which of several jobs wins,
// how exactly names must match, and how a missing baseline differs from a failed query. Each stage
// builds on the rows stored by the stages before it, so their order matters.
TEST_F(StandInTest, BaselineLookup) {
  ChClientSync c = client(true);
  // A quote, a question mark, a backslash and a tab in the profile name make the lookup fail if a
  // value is not escaped properly. The random part keeps other tests' rows out.
  const std::string u = "github.com/o/r'?\\\t-" + Uuid::new_v4().to_string();
  auto put = [&](const db::JobStatus& j) { c.inner().insert<db::JobStatus>("job_status", std::span(&j, 1)); };
  auto find = [&](std::string profile, std::string branch, bool project) {
    return find_baseline::Request{std::move(profile), std::move(branch), project}.handle_sync(c);
  };
  // True only for an error of kind NotFound with its exact text. A row that is found gives false,
  // and so does another kind of api error, so a database failure cannot pass for a missing
  // baseline.
  auto not_found = [&](std::string profile, std::string branch, bool project) {
    try {
      find(std::move(profile), std::move(branch), project);
    } catch (const Error& e) {
      return e.kind() == ErrorKind::NotFound && e.message() == "Not found";
    }
    return false;
  };
  // Only unfinished or abnormal jobs: none.
  for (uint8_t r : {0, 3, 5, 9}) put(job(u, "main", r, at(1'700'000'000 + r)));
  EXPECT_TRUE(not_found(u, "main", false));

  db::JobStatus ok_early = job(u, "main", 1, at(1'700'001'000));
  db::JobStatus failed_late = job(u, "main", 2, at(1'700'002'000));
  put(ok_early);
  put(failed_late);
  // Results 1 and 2 both qualify, and the later start wins: 1'700'002'000 beats 1'700'001'000
  // although its result is 2.
  EXPECT_EQ(find(u, "main", false).id, failed_late.id);
  // Branch and profile must match as a whole. "origin/main" is not shortened to "main", and a
  // question mark at the end of the profile is an ordinary character.
  EXPECT_TRUE(not_found(u, "origin/main", false));
  EXPECT_TRUE(not_found(u + "?", "main", false));

  // The newest row of a job counts: KILLED after OK is not a baseline.
  db::JobStatus later = job(u, "main", 1, at(1'700'003'000));
  put(later);
  EXPECT_EQ(find(u, "main", false).id, later.id);
  // The id stays and time grows by 100 seconds, so this row becomes the job's newest version. Its
  // result 5 takes the job out of the running, and the lookup falls back to failed_late and not to
  // the earlier row of the same job.
  later.result = 5;
  later.time = at(1'700'003'100);
  put(later);
  EXPECT_EQ(find(u, "main", false).id, failed_late.id);

  // A profile's jobs match the project only with match_project.
  const std::string v = "github.com/o/p-" + Uuid::new_v4().to_string();
  db::JobStatus profiled = job(v + "#profile=fast", "dev\t'x", 1, at(1'700'004'000));
  put(profiled);
  EXPECT_TRUE(not_found(v, "dev\t'x", false));
  EXPECT_EQ(find(v, "dev\t'x", true).id, profiled.id);
  // With project matching on, the plain name is a candidate as well. It starts 1000 seconds after
  // the profiled job and therefore replaces it as the answer.
  db::JobStatus plain = job(v, "dev\t'x", 2, at(1'700'005'000));
  put(plain);
  EXPECT_EQ(find(v, "dev\t'x", true).id, plain.id);

  // Any other failure is the database case.
  ChClientSync dead = ChClientSync::create(collector_role("http://127.0.0.1:1/clickhouse", env::EnvType::Local));
  try {
    find_baseline::Request{u, "main", false}.handle_sync(dead);
    ADD_FAILURE();
  } catch (const Error& e) {
    // The kind has to differ from NotFound so that a caller can tell "no baseline" from "no
    // answer".
    EXPECT_EQ(e.kind(), ErrorKind::Db);
  }
}

// The job insert of the scheduler: a per-date serial computed by the database.
TEST_F(StandInTest, JobInsertStatementAssignsSerials) {
  ChClientSync c = client(false);
  // No other job in this program is stored under this date, so the subquery starts on an empty
  // set. There max() over an unsigned column gives 0, and the first serial becomes 1.
  const db::Date date = db::Date(std::chrono::sys_days(std::chrono::year{2031} / 1 / 1));
  for (uint64_t want : {1, 2}) {
    db::JobStatus j = job("p/serial", "main", 0, at(1'900'000'000));
    // Set by hand because the start time lies in 2030 and job() would derive another date from it.
    j.date = date;
    // This 0 is not sent; the serial is chosen by the statement and read back below.
    j.serial = 0;
    run_query([&] {
      // Eleven placeholders are bound strictly in order. The date comes twice, once as the stored
      // value and once as the subquery's filter. The two times are passed as integer counts,
      // because fromUnixTimestamp64Nano takes a 64-bit number of nanoseconds.
      c.inner()
          .query("INSERT INTO job_status (date, serial, id, external_id, start_time, time, profile_uri, branch, user_id, git_hash, vorn_version)"
                 "SELECT ?, (SELECT max(serial) FROM job_status FINAL WHERE date = ?) + 1, ?, ?, fromUnixTimestamp64Nano(?), "
                 "fromUnixTimestamp64Nano(?), ?, ?, ?, ?, ?SETTINGS insert_deduplicate = 0")
          .bind(j.date).bind(j.date).bind(j.id).bind(j.external_id)
          .bind(int64_t{j.start_time.time_since_epoch().count()}).bind(int64_t{j.time.time_since_epoch().count()})
          .bind(j.profile_uri).bind(j.branch).bind(j.user_id).bind(j.git_hash).bind(j.vorn_version)
          .execute();
      return 0;
    });
    // The insert does not report the serial it chose, so the row is looked up by its id. The
    // second round expects 2, since the row of the first round is then the largest for that date.
    j.serial = run_query([&] {
      return c.inner().query("SELECT serial FROM job_status FINAL WHERE id = ?").bind(j.id).fetch_one<SerialRow>().serial;
    });
    EXPECT_EQ(j.serial, want);
  }
}

// A forked child rebuilds its client on its first query (one line on stderr), exits through
// its destructors, and the parent's next query still uses its pooled connection.
void fork_rebuilds_the_client(std::unique_ptr<ChClientSync> c) {
  auto one = [&] { return run_query([&] { return c->inner().query("SELECT ? AS n").bind(uint64_t{1}).fetch_one<CountRow>().n; }); };
  // This query before the fork gives the parent a live connection. Both halves of the test depend
  // on it: the child must not use it, and the parent must still have it afterwards.
  ASSERT_EQ(one(), 1u);
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err[1], 2);
    ::close(err[0]);
    // The exit code tells the parent which step went wrong: 2 for the first answer, 3 for the
    // second, 4 for an exception, whose text goes into the pipe.
    int code = 0;
    try {
      // The first query must write the fork line, and the "--" that follows marks where it ended.
      // A second rebuild would show up after the mark and break the comparison in the parent.
      if (one() != 1) code = 2;
      (void)!::write(2, "--\n", 3);
      if (one() != 1) code = 3;
    } catch (const std::exception& e) {
      (void)!::write(2, e.what(), strlen(e.what()));
      code = 4;
    }
    // exit() does not unwind the stack, so the client has to be destroyed by hand for its
    // destructor to run in the child.
    c.reset();  // the parent's HTTP client is leaked here, not cleaned up
    ::exit(code);
  }
  ::close(err[1]);
  std::string text;
  char buf[512];
  // Reads until end of file, which comes only once no write end is open; that is why the parent
  // closed its own copy first. Reading before waitpid also keeps the child from blocking on a full
  // pipe.
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(err[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << text;
  EXPECT_EQ(text, fmt::format("[ChClient] fork detected: old_pid={} new_pid={}, recreating HTTP client\n--\n", ::getpid(), pid));
  ASSERT_EQ(one(), 1u);
  // Zero new connections means that the query above went over the one opened before the fork, so
  // the child's exit did not shut it down.
  EXPECT_EQ(db::Client::last_new_connections(), 0);
}

TEST_F(StandInTest, ForkedChildRebuildsTheClient) { fork_rebuilds_the_client(std::make_unique<ChClientSync>(client(false))); }

// Over https with a client certificate and signed requests (the web port in TLS).
TEST(TlsStandIn, ForkedChildRebuildsTheClient) {
  StandIn d(StandIn::WebTls{"web_local.crt", "web_local.key", "ca.crt"});
  // Compose selects LZ4 bodies, as in StandInTest::client(), so signing is tested together with
  // compression.
  env::RoleConfig rc = collector_role(d.db_url("https"), env::EnvType::Compose);
  using env::testing::cert_text;
  rc.tls = std::make_shared<const env::TlsConfig>(
      env::TlsConfig::create(cert_text("client_p256.crt"), cert_text("client_p256.key"), cert_text("ca.crt")));
  auto c = std::make_unique<ChClientSync>(ChClientSync::create(rc));
  // Signed, compressed rows both ways.
  db::JobStatus j = job("p/tls", "main", 1, at(1'700'000'000));
  c->inner().insert<db::JobStatus>("job_status", std::span(&j, 1));
  EXPECT_EQ(fetch<db::JobStatus>(*c, "SELECT * FROM job_status FINAL WHERE id = ?", j.id), std::vector{j});
  fork_rebuilds_the_client(std::move(c));
  // Without a TLS identity an https address is refused before any request.
  rc.tls = nullptr;
  try {
    // The address and the missing identity are compared in create() itself, so no query is needed
    // to get the error.
    ChClientSync::create(rc);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "TLS required for CH https");
  }
}

// The secured local daemon: signed requests over https with the role's identity, and a
// server of another authority on its port gets nothing.
TEST(TlsStandIn, LocalDaemonIsSignedAndChecked) {
  using env::testing::cert_text;
  // Builds the same role for both daemons, with only the address taken from the argument. A
  // different outcome can then come only from the certificate that the server shows.
  auto local_role = [&](const StandIn& d) {
    env::RoleConfig rc = collector_role(d.db_url("https"), env::EnvType::Local);
    rc.env.insecure = false;
    rc.tls = std::make_shared<const env::TlsConfig>(
        env::TlsConfig::create(cert_text("client_p256.crt"), cert_text("client_p256.key"), cert_text("ca.crt")));
    return rc;
  };
  StandIn d(StandIn::WebTls{"web_local.crt", "web_local.key", "ca.crt"});
  auto c = ChClientSync::create(local_role(d));
  db::JobStatus j = job("p/local-tls", "main", 1, at(1'700'000'000));
  c.inner().insert<db::JobStatus>("job_status", std::span(&j, 1));
  EXPECT_EQ(fetch<db::JobStatus>(c, "SELECT * FROM job_status FINAL WHERE id = ?", j.id), std::vector{j});

  StandIn impostor(StandIn::WebTls{"web_unknown.crt", "web_unknown.key", "ca.crt"});
  // Creating the client succeeds, because the server's certificate is seen only when a connection
  // is made. The fetch is the step that must throw, and the type of the exception is left open.
  auto refused = ChClientSync::create(local_role(impostor));
  EXPECT_ANY_THROW(fetch<db::JobStatus>(refused, "SELECT * FROM job_status FINAL WHERE id = ?", j.id));
}

TEST_F(StandInTest, ThreadsAndAFork) {
#if defined(__SANITIZE_ADDRESS__)
  // GCC 12's AddressSanitizer does not hold its allocator across fork(): a child forked while
  // another thread allocates can wait for ever on that lock (glibc's malloc is fork-safe, so
  // the product is not affected). The Release and ThreadSanitizer runs cover this test.
  GTEST_SKIP() << "fork beside allocating threads hangs AddressSanitizer's allocator";
#endif
  // One client is shared by eight threads of ten queries each, and the process forks while those
  // queries may be running.
  ChClientSync c = client(true);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        try {
          if (run_query([&] { return c.inner().query("SELECT ? AS n").bind(uint64_t{7}).fetch_one<CountRow>().n; }) != 7) ++failures;
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    // The fork copies only the calling thread, so the eight thread objects refer to threads that
    // do not exist in the child. The child must not reach the join below or destroy those objects,
    // and therefore leaves through _exit.
    int code = 0;
    try {
      // Called on the child's side, before its first query.
      c.pre_fork();
      if (c.block_on([&] { return c.inner().query("SELECT ? AS n").bind(uint64_t{3}).fetch_one<CountRow>().n; }) != 3) code = 2;
    } catch (...) {
      code = 3;
    }
    ::_exit(code);
  }
  for (auto& t : threads) t.join();
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(failures.load(), 0);
}

TEST(BlockOnTimeout, SilentServer) {
  ScriptedServer silent([](const std::string&) { return std::string(); });
  ChClientSync c = ChClientSync::create(collector_role(silent.url(), env::EnvType::Local));
  const auto t0 = steady_clock::now();
  try {
    c.block_on_timeout([&] { c.inner().query("SELECT 1").execute(); return 0; }, milliseconds(1500));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Other);
    EXPECT_EQ(e.message(), "DB call timed out after 1.5s");
  }
  // The lower bound shows that the call did wait its full time; the upper one leaves a second for
  // a slow machine.
  const auto took = steady_clock::now() - t0;
  EXPECT_GE(took, milliseconds(1500));
  EXPECT_LT(took, milliseconds(2500));
  // A result in time comes back unchanged, also an error.
  EXPECT_EQ(c.block_on_timeout([] { return 7; }, seconds(1)), 7);
  // A lambda that only throws would be deduced to return void, so the return type is spelled out.
  EXPECT_THROW(c.block_on_timeout([]() -> int { throw Error::not_found(); }, seconds(1)), Error);
}
}  // namespace
}  // namespace vorn::api
