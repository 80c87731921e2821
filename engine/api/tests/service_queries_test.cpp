// Job lookup, administrator configuration, users and notification settings: the pure rules
// by table, the queries against the stand-in daemon's database.
#include <date/tz.h>
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "api/admin_config.h"
#include "api/db/ch_client.h"
#include "api/job_lookup.h"
#include "api/json_read.h"
#include "api/notify_request.h"
#include "api/users.h"
#include "base/log.h"
#include "db/job_date.h"
#include "db/job_status.h"
#include "net_fixture.h"

namespace vorn::api {
namespace {
// Its own namespace: the test programs are also built as unity batches.
namespace service_queries_test {

using namespace std::chrono;
using env::testing::StandIn;

// Valid dates are expected: a day past the end of its month would silently roll over into the next
// month.
db::Date ymd(int y, unsigned m, unsigned d) { return sys_days(year(y) / month(m) / day(d)); }

// Keeps the text of each record whatever its target or level, so a test that expects silence sees
// unrelated messages too.
struct Events : log::Sink {
  void write(const log::Record& r) override {
    std::lock_guard lock(mu);
    messages.push_back(r.message);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(messages, {});
  }
  std::mutex mu;
  std::vector<std::string> messages;
};

// TZ=UTC for one scope: the machine's zone must play no part in job dates.
struct ScopedTz {
  // The old value is copied before setenv, which may overwrite the storage that getenv points to.
  // tzset then makes the C library take up the change.
  ScopedTz() {
    const char* old = ::getenv("TZ");
    if (old) saved = old;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // A variable that was unset is removed again and not set to an empty text, because the C library
  // treats those two differently.
  ~ScopedTz() {
    if (saved) ::setenv("TZ", saved->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  std::optional<std::string> saved;
};

// Captures log events for one scope.
struct LogCapture {
  // Members are initialised in the order of their declaration, so events must stay ahead of old:
  // set_sink needs the finished sink.
  LogCapture() : events(std::make_shared<Events>()), old(log::set_sink(events)) {}
  ~LogCapture() { log::set_sink(old); }
  std::shared_ptr<Events> events;
  std::shared_ptr<log::Sink> old;
};

// Turns either kind of key into one line of text that a table can compare. For a date key the
// first ten characters of the RFC 3339 form are the date, as in "2026-03-10 #7".
std::string describe(const JobKey& k) {
  if (const auto* id = std::get_if<JobById>(&k)) return "id " + id->id;
  const auto& d = std::get<JobByDate>(k);
  return fmt::format("{} #{}", format_rfc3339(UtcTime(d.date)).substr(0, 10), d.serial);
}

// Returns the key or the error message as the same type, so accepted and refused names can share
// one table.
std::string resolve(std::string_view name, db::Date today) {
  try {
    return describe(resolve_job_name(name, today));
  } catch (const Error& e) {
    return e.message();
  }
}

// A name with a dot is month, day and serial, and the year is the latest one that does not put the
// date after today. With today at 2026-03-10, j0310.7 is in 2026 but j0312.7 falls back to 2025.
// Without a dot the number is a serial of today. A small j may lead; text that fits neither form
// is taken as an id.
TEST(JobLookup, NamesAgainstToday) {
  struct Case {
    const char* name;
    db::Date today;
    const char* want;
  };
  const db::Date mar10 = ymd(2026, 3, 10);
  // Some rows fix edges of the rule. Characters after the four date digits are ignored, so
  // j03121.5 is still 12 March. The serial is what follows the first dot and must fit a signed
  // 32-bit integer, so 2147483647 passes and 2147483648 does not. 29 February is tried in the
  // chosen year only: on 2028-02-10 that is 2027, which has no such day, and the search does not
  // go on to 2024.
  const Case cases[] = {
      {"j0312.7", mar10, "2025-03-12 #7"},
      {"j0310.7", mar10, "2026-03-10 #7"},
      {"j0309.7", mar10, "2026-03-09 #7"},
      {"j7", mar10, "2026-03-10 #7"},
      {"7", mar10, "2026-03-10 #7"},
      {"42", mar10, "2026-03-10 #42"},
      {"312.5", mar10, "Bad request: Invalid job date: j312.5"},
      {"j03121.5", mar10, "2025-03-12 #5"},
      {"j1301.1", mar10, "Bad request: Invalid job date: j1301.1"},
      {"j0012.1", mar10, "Bad request: Invalid job date: j0012.1"},
      {"j0132.1", mar10, "Bad request: Invalid job date: j0132.1"},
      {"jab01.1", mar10, "Bad request: Invalid job date: invalid digit found in string"},
      {"j03ab.1", mar10, "Bad request: Invalid job date: invalid digit found in string"},
      {"j0229.1", mar10, "Bad request: Invalid job date: j0229.1"},
      {"j0229.1", ymd(2028, 2, 10), "Bad request: Invalid job date: j0229.1"},
      {"j0229.1", ymd(2028, 3, 10), "2028-02-29 #1"},
      {"j0312.", mar10, "Bad request: Invalid job serial: cannot parse integer from empty string"},
      {"j0312.x", mar10, "Bad request: Invalid job serial: invalid digit found in string"},
      {"j0312.-4", mar10, "2025-03-12 #-4"},
      {"j0312.+4", mar10, "2025-03-12 #4"},
      {"j1x.1", mar10, "Bad request: Invalid job date: j1x.1"},
      {"j13.1", mar10, "Bad request: Invalid job date: j13.1"},
      {"j0313x.1", ymd(2026, 3, 20), "2026-03-13 #1"},
      {"j0309.1", ymd(2026, 1, 1), "2025-03-09 #1"},
      {"j", mar10, "Bad request: Invalid job serial: cannot parse integer from empty string"},
      {"j-", mar10, "Bad request: Invalid job serial: invalid digit found in string"},
      {"j2147483647", mar10, "2026-03-10 #2147483647"},
      {"j2147483648", mar10, "Bad request: Invalid job serial: number too large to fit in target type"},
      {"j-2147483649", mar10, "Bad request: Invalid job serial: number too small to fit in target type"},
      {"0312.7.1", mar10, "Bad request: Invalid job serial: invalid digit found in string"},
      {"4a", mar10, "id 4a"},
      {"J0312.1", mar10, "id J0312.1"},
      {"", mar10, "id "},
      {"6f1c1f5e-51a5-4e7f-9d43-0a4e3c1b2d3f", mar10, "id 6f1c1f5e-51a5-4e7f-9d43-0a4e3c1b2d3f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve(c.name, c.today), c.want);
  }
}

TEST(JobLookup, ZoneOfJobDates) {
  LogCapture logs;
  const date::time_zone* tokyo = db::job_zone("Asia/Tokyo");
  ASSERT_NE(tokyo, nullptr);
  // 20:00 UTC is 05:00 of the next day in Tokyo, nine hours ahead, so the same instant belongs to
  // 11 March there. A null zone counts as UTC and leaves it on 10 March.
  UtcTime evening = UtcTime(sys_days(year(2026) / 3 / 10)) + hours(20);
  EXPECT_EQ(db::job_date(evening, tokyo), ymd(2026, 3, 11));
  EXPECT_EQ(db::job_date(evening, nullptr), ymd(2026, 3, 10));
  // The good name must not have logged anything. The call also empties the list, so each bad name
  // below is counted from zero.
  EXPECT_TRUE(logs.events->take().empty());
  for (const char* bad : {"Mars/Base", ""}) {
    // A name that cannot be used gives null, which job_date reads as UTC. A wrong setting
    // therefore does not stop the program but leaves one message with the name in it.
    EXPECT_EQ(db::job_zone(bad), nullptr);
    auto msgs = logs.events->take();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_TRUE(msgs[0].starts_with(fmt::format("Could not parse timezone `{}`: ", bad))) << msgs[0];
  }
}

// ---- the stand-in's database ----

class ServiceQueries : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    daemon_ = new StandIn();
    // The client needs the daemon's address, so the daemon is created first. The teardown goes the
    // other way round, and the client is gone before its server.
    client_ = new ChClientSync(ChClientSync::create(env::testing::collector_role(daemon_->db_url())));
  }
  static void TearDownTestSuite() {
    delete client_;
    delete daemon_;
  }
  static const ChClient& ch() { return client_->inner(); }
  // Taking a vector lets a caller write a braced list of rows. The span only borrows them, which
  // is enough because the vector lives until insert returns.
  template <class T>
  static void insert(std::string_view table, std::vector<T> rows) {
    ch().insert(table, std::span<const T>(rows));
  }
  // Returns the debug form, which begins with the kind of the error, such as NotFound or Db(.
  // Other exception types are not caught and fail the test.
  static std::string error_of(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const Error& e) {
      return e.debug();
    }
    return "no error";
  }
  static StandIn* daemon_;
  static ChClientSync* client_;
};
StandIn* ServiceQueries::daemon_ = nullptr;
ChClientSync* ServiceQueries::client_ = nullptr;

// Date and serial are what a job name refers to, so both are given by the caller. The times start
// at midnight UTC of that date; a test that saves a job again has to move time forward.
db::JobStatus job_on(db::Date date, uint64_t serial, std::string branch) {
  db::JobStatus j;
  j.id = Uuid::new_v4();
  j.date = date;
  j.serial = serial;
  j.start_time = UtcTime(date);
  j.time = j.start_time;
  j.branch = std::move(branch);
  j.git_hash = "unknown";
  j.trigger = "manual";
  return j;
}

TEST_F(ServiceQueries, JobLookupOnStoredRows) {
  ScopedTz utc;
  // "Now" is 10 March 20:00 UTC, 11 March in Tokyo, whose date the job was stored under.
  const int y = 2026;
  UtcTime now = UtcTime(sys_days(year(y) / 3 / 10)) + hours(20);
  db::JobStatus this_year = job_on(ymd(y, 3, 11), 1, "tokyo");
  db::JobStatus last_year = job_on(ymd(y - 1, 3, 11), 1, "a year ago");
  db::JobStatus saved_twice = job_on(ymd(y, 3, 10), 2, "first save");
  // A copy with the same id, date and serial. Only the later time tells the two saves apart, and
  // the lookup has to return this one.
  db::JobStatus resaved = saved_twice;
  resaved.branch = "second save";
  resaved.time += seconds(5);
  insert<db::JobStatus>("job_status", {this_year, last_year, saved_twice, resaved});

  // Clock and zone are handed to the context, so the test decides what "today" is. The lambda
  // refers to `now`, which must outlive the context.
  ApiContext tokyo(ch(), db::job_zone("Asia/Tokyo"), [&] { return now; });
  EXPECT_EQ(tokyo.get_job("j0311.1").branch, "tokyo") << "11 March is today in Tokyo: this year's job";
  ApiContext utc_ctx(ch(), nullptr, [&] { return now; });
  // The same name at the same instant finds a different job than in the Tokyo context. The zone
  // alone makes the difference, since it decides whether 11 March has been reached.
  EXPECT_EQ(utc_ctx.get_job("j0311.1").branch, "a year ago") << "in UTC 11 March has not come yet";
  EXPECT_EQ(utc_ctx.get_job("2").branch, "second save") << "FINAL: the newest save of the job";
  EXPECT_EQ(utc_ctx.get_job(this_year.id.to_string()).branch, "tokyo");

  EXPECT_EQ(error_of([&] { utc_ctx.get_job("j0311.9"); }), "NotFound");
  // -4 parses as a serial, so this gets as far as a lookup that finds nothing. A malformed date,
  // further down, is refused as a bad request instead.
  EXPECT_EQ(error_of([&] { utc_ctx.get_job("j0312.-4"); }), "NotFound");
  EXPECT_EQ(error_of([&] { utc_ctx.get_job(""); }), "NotFound");
  // A capital J is an id; the database refuses text that is no UUID.
  EXPECT_TRUE(error_of([&] { utc_ctx.get_job("J0311.1"); }).starts_with("Db(")) << error_of([&] { utc_ctx.get_job("J0311.1"); });
  EXPECT_EQ(error_of([&] { utc_ctx.get_job("j1301.1"); }), "BadRequest(\"Invalid job date: j1301.1\")");
  // The default clock and zone: today's serial 999999 does not exist.
  EXPECT_EQ(error_of([&] { ApiContext(ch()).get_job("999999"); }), "NotFound");
}

// ---- administrator configuration ----

std::string admin(std::string_view text) {
  try {
    AdminConfigMap m = AdminConfigMap::from_json(text);
    // Writes the eight settings of a section in a fixed order: 1 for true, 0 for false, a dash for
    // unset, and the process count as a number in fifth place. "10104101" thus reads on, off, on,
    // off, four processes, on, off, on.
    auto sw = [](const AdminConfig& c) {
      auto b = [](const std::optional<bool>& v) { return v ? (*v ? "1" : "0") : "-"; };
      return fmt::format("{}{}{}{}{}{}{}{}", b(c.test_selection), b(c.optimize_registries), b(c.adaptive_parallelization),
                         b(c.work_stealing), c.processes_per_node ? std::to_string(*c.processes_per_node) : "-",
                         b(c.track_caches), b(c.track_mutable_globals), b(c.incremental_line_coverage));
    };
    // The sections follow as pre-merge, post-merge and canary, and the branches come last in
    // brackets.
    return fmt::format("{} {} {} [{}]", sw(m.global.pre_merge), sw(m.global.post_merge), sw(m.global.canary),
                       fmt::join(m.post_merge_branches, ","));
  } catch (const json::JsonError& e) {
    return e.message();
  }
}

TEST(AdminConfigJson, Documents) {
  struct Case {
    const char* label;
    std::string text;
    const char* want;  // a trailing '*' matches a prefix
  };
  // fmt prints one brace for each doubled one. `rest` goes in after the closing brace of "global",
  // so a further key has to bring its own leading comma.
  auto doc = [](std::string_view pre, std::string_view rest = "") {
    return fmt::format(R"({{"global":{{"pre_merge":{},"post_merge":{{}},"canary":{{}}}}{}}})", pre, rest);
  };
  // A missing field is noticed only at the closing brace, so the row without "global" reports
  // column 26, the length of its text. exclude_redundant sets the same switch as test_selection,
  // which is why giving both counts as a duplicate. Null leaves a switch unset, but it is an error
  // for the list of branches. Unknown keys are skipped along with what is nested in them.
  const Case cases[] = {
      {"three empty sections", doc("{}"), "-------- -------- -------- []"},
      {"every switch", doc(R"({"test_selection":true,"optimize_registries":false,"adaptive_parallelization":true,"work_stealing":false,"processes_per_node":4,"track_caches":true,"track_mutable_globals":false,"incremental_line_coverage":true})"),
       "10104101 -------- -------- []"},
      {"branches", doc("{}", R"(,"post_merge_branches":["main","release"])"), "-------- -------- -------- [main,release]"},
      {"exclude_redundant", doc(R"({"exclude_redundant":false})"), "0------- -------- -------- []"},
      {"null leaves a switch unset", doc(R"({"work_stealing":null,"processes_per_node":null})"), "-------- -------- -------- []"},
      {"unknown keys, nested", doc(R"({"future":{"deep":[1,{"x":null}]},"work_stealing":true})", R"(,"other":7)"),
       "---1---- -------- -------- []"},
      {"both names of test_selection", doc(R"({"exclude_redundant":true,"test_selection":false})"),
       "duplicate field `test_selection` at line 1 column *"},
      {"repeated switch", doc(R"({"track_caches":true,"track_caches":true})"), "duplicate field `track_caches` at *"},
      {"repeated section", R"({"global":{"pre_merge":{},"pre_merge":{},"post_merge":{},"canary":{}}})",
       "duplicate field `pre_merge` at *"},
      {"no global", R"({"post_merge_branches":[]})", "missing field `global` at line 1 column 26"},
      {"no canary", R"({"global":{"pre_merge":{},"post_merge":{}}})", "missing field `canary` at *"},
      {"negative processes", doc(R"({"processes_per_node":-1})"), "invalid value: integer `-1`, expected usize at *"},
      {"fractional processes", doc(R"({"processes_per_node":1.5})"), "invalid type: floating point `1.5`, expected usize at *"},
      {"text switch", doc(R"({"work_stealing":"yes"})"), "invalid type: string \"yes\", expected a boolean at *"},
      {"section not an object", R"({"global":{"pre_merge":[],"post_merge":{},"canary":{}}})",
       "invalid type: sequence, expected struct AdminConfig at *"},
      {"document not an object", "[1]", "invalid type: sequence, expected struct AdminConfigMap at line 1 column 3"},
      {"branch not a string", doc("{}", R"(,"post_merge_branches":["main",3])"), "invalid type: integer `3`, expected a string at *"},
      {"branches null", doc("{}", R"(,"post_merge_branches":null)"), "invalid type: null, expected a sequence at *"},
      {"second line", "{\n \"global\": 5}", "invalid type: integer `5`, expected struct ConfigSelector at line 2 column *"},
      {"not JSON", "{\"global\":", "parse error at line 1, column 11: *"},
      {"trailing text", doc("{}") + " x", "parse error at line 1, column *"},
      {"too deep", std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded at line 1 column 129"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string got = admin(c.text);
    std::string_view want = c.want;
    // The star is cut off and the rest compared as a prefix. It is used where the exact column or
    // the parser's own wording is of no interest.
    if (want.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - 1))) << got;
    } else {
      EXPECT_EQ(got, want);
    }
  }
}

TEST_F(ServiceQueries, NewestAdminRowAndItsDocument) {
  // This has to come before the insert below, as it relies on no row of this type being stored
  // yet.
  EXPECT_EQ(error_of([] { get_config(ch(), "admin_config"); }), "NotFound");
  Config older{"admin_config", "a", {{"value", R"({"global":{"pre_merge":{},"post_merge":{},"canary":{}}})"}}, "ann",
               UtcTime(seconds(1'700'000'000))};
  Config newer = older;
  newer.name = "b";
  newer.data = {{"value", R"({"global":{"pre_merge":{"work_stealing":true},"post_merge":{},"canary":{}}})"}};
  newer.time += seconds(60);
  // Newer than both administrator rows by at least a minute but of another type. If the lookup
  // ignored the type, it would return this row.
  Config other_type = newer;
  other_type.type = "other";
  other_type.time += seconds(60);
  // The rows go in out of time order, so the answer must come from their times and not from the
  // order of insertion.
  insert<Config>("configs", {newer, older, other_type});
  Config got = get_config(ch(), "admin_config");
  EXPECT_EQ(got, newer);
  ASSERT_EQ(got.data.size(), 1u);
  // The comparison is with an optional, so a switch that was left unset would fail as well as one
  // that is off.
  EXPECT_EQ(AdminConfigMap::from_json(got.data[0].second).global.pre_merge.work_stealing, true);
}

// ---- users and notification settings ----

TEST(NotifySettings, ReadNotify) {
  struct Case {
    const char* label;
    const char* notify;
    // No value means that there are no usable settings. `logged` separates the two reasons: absent
    // settings are silent, undecodable ones leave a message.
    std::optional<NotifyConfig> want;
    bool logged;
  };
  // The three flags are started, finished and failing, and the defaults are false, true and false.
  // A missing key keeps its default, so setting only notify_tests_failing gives false, true, true.
  // Null is not taken as missing here, unlike for the administrator switches.
  const Case cases[] = {
      {"empty: no settings", "", std::nullopt, false},
      {"empty object: defaults", "{}", NotifyConfig{false, true, false}, false},
      {"failing only", R"({"notify_tests_failing":true})", NotifyConfig{false, true, true}, false},
      {"all off", R"({"notify_job_started":false,"notify_job_finished":false,"notify_tests_failing":false})",
       NotifyConfig{false, false, false}, false},
      {"unknown keys", R"({"slack":{"x":1},"notify_job_started":true})", NotifyConfig{true, true, false}, false},
      {"not JSON", "notify me", std::nullopt, true},
      {"repeated key", R"({"notify_job_started":true,"notify_job_started":false})", std::nullopt, true},
      {"wrong type", R"({"notify_job_finished":1})", std::nullopt, true},
      {"null", R"({"notify_job_finished":null})", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Created anew for each case, so a message from one case cannot be counted in the next.
    LogCapture logs;
    UserConfig u{"gitlab", "42", "", c.notify, {}};
    EXPECT_EQ(u.read_notify(), c.want);
    auto msgs = logs.events->take();
    if (c.logged) {
      ASSERT_EQ(msgs.size(), 1u);
      EXPECT_TRUE(msgs[0].starts_with("Undecodable notify user_config for gitlab:42: ")) << msgs[0];
    } else {
      EXPECT_TRUE(msgs.empty());
    }
  }
  EXPECT_EQ(admin("{}"), "missing field `global` at line 1 column 2");
  try {
    // The parser itself throws. Turning that into "no settings" and a log line is done by
    // read_notify, as the table above shows.
    NotifyConfig::from_json("[]");
    FAIL();
  } catch (const json::JsonError& e) {
    EXPECT_EQ(e.message(), "invalid type: sequence, expected struct NotifyConfig at line 1 column 2");
  }
}

TEST(NotifySettings, DisplayAndRequestBytes) {
  EXPECT_EQ(to_string(NotifyConfig{false, false, false}), "none");
  EXPECT_EQ(to_string(NotifyConfig{true, true, false}), "started+finished");
  // The text puts failing before finished, although the members are initialised as started,
  // finished, failing.
  EXPECT_EQ(to_string(NotifyConfig{true, true, true}), "started+failing+finished");
  EXPECT_EQ(to_string(NotifyConfig{}), "finished");
  EXPECT_EQ(to_string(NotifyUser{NotifyUserUser{"github", "7"}}), "github:7");
  EXPECT_EQ(to_string(NotifyUser{NotifyUserEmailOnly{"a@b.c"}}), "email:a@b.c");

  std::vector<std::pair<NotifyUser, NotifyConfig>> people = {
      {NotifyUserUser{"github", "1"}, NotifyConfig{false, true, true}},
      {NotifyUserEmailOnly{"x@y.z"}, NotifyConfig{true, false, false}},
      {NotifyUserUser{"gitlab", "é\"q"}, NotifyConfig{false, false, true}},
      {NotifyUserUser{"github", "1"}, NotifyConfig{false, true, true}},
  };
  // Selection keeps the people whose flag for the event is set, in their given order. Nobody is
  // merged: github:1 is listed twice and appears twice in the request.
  NotifyRequest req{select_recipients(people, NotifyEvent::TestsFailing), "job-1", "failing",
                    nlohmann::ordered_json::parse(R"({"text":"2 failing","n":2,"list":[1.5,null,true]})")};
  // The comparison is byte for byte, so the order of keys matters; an ordered_json message keeps
  // text, n and list as written. A quote is escaped, while é goes out as plain UTF-8.
  EXPECT_EQ(req.to_json(),
            R"({"recipients":[{"User":{"authority":"github","id":"1"}},{"User":{"authority":"gitlab","id":"é\"q"}},)"
            R"({"User":{"authority":"github","id":"1"}}],"job_id":"job-1","event":"failing",)"
            R"("message":{"text":"2 failing","n":2,"list":[1.5,null,true]}})");
  EXPECT_EQ(select_recipients(people, NotifyEvent::Started), std::vector<NotifyUser>{NotifyUserEmailOnly{"x@y.z"}});
  // A null message is written out as null and the key is not dropped.
  NotifyRequest email{{NotifyUserEmailOnly{"x@y.z"}}, "j", "started", nullptr};
  EXPECT_EQ(email.to_json(), R"({"recipients":[{"EmailOnly":{"email":"x@y.z"}}],"job_id":"j","event":"started","message":null})");
  // The byte 0xff cannot occur in UTF-8, so the request must be refused rather than sent with
  // damaged text.
  NotifyRequest bad{{NotifyUserEmailOnly{"\xff"}}, "j", "started", nullptr};
  EXPECT_THROW(bad.to_json(), vorn::Error);
}

TEST_F(ServiceQueries, UserSettingsRows) {
  UserConfig first{"github", "u1", "#old", R"({"notify_job_started":true})", UtcTime(seconds(1'700'000'000))};
  // Authority and id are kept, so this is a later row of the same user. It replaces the first one
  // as a whole: notify_job_started from the older row is not carried over.
  UserConfig second = first;
  second.slack = "#new";
  second.notify = R"({"notify_tests_failing":true})";
  second.time += seconds(10);
  insert<UserConfig>("user_configs", {first, second});
  UserConfig got = get_effective_user_config(ch(), "github", "u1");
  EXPECT_EQ(got, second) << "FINAL: the last row of the user";
  EXPECT_EQ(got.read_notify(), (NotifyConfig{false, true, true}));

  // Taken before the call, so the comparison below shows that a made-up row is stamped with the
  // current time.
  auto before = UtcTime(system_clock::now());
  // A user without a row is not an error: the result carries the requested authority and id, with
  // the settings left empty.
  UserConfig fresh = get_effective_user_config(ch(), "github", "nobody");
  EXPECT_EQ(fresh.authority, "github");
  EXPECT_EQ(fresh.id, "nobody");
  EXPECT_TRUE(fresh.slack.empty() && fresh.notify.empty());
  EXPECT_GE(fresh.time, before);
  EXPECT_EQ(fresh.read_notify(), std::nullopt);
  EXPECT_EQ(error_of([] { get_effective_user_config(ch(), "github", "nobody"); }), "no error") << "nothing was written";
}

TEST_F(ServiceQueries, UserRowsAndRoleBytes) {
  User ok{"github", "r1", "R1@example.com", UtcTime(seconds(1'700'000'000)), Role::Service, {{"a", "1"}, {"b", "2"}}};
  insert<User>("users", {ok});
  auto rows = run_query([] { return ch().query("SELECT * FROM users FINAL WHERE authority = ? AND id = ?").bind("github").bind("r1").fetch_all<User>(); });
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], ok);
  // Neither number is a value of Role. The insert writes the byte as it is and must succeed; only
  // reading the row back fails.
  for (uint8_t bad : {0, 7}) {
    SCOPED_TRACE(bad);
    User u = ok;
    // Each bad row gets its own id, so a query meets one bad value at a time and the message can
    // be matched to it.
    u.id = fmt::format("bad{}", bad);
    u.role = static_cast<Role>(bad);
    insert<User>("users", {u});
    std::string text = error_of([&] {
      run_query([&] { return ch().query("SELECT * FROM users FINAL WHERE id = ?").bind(u.id).fetch_all<User>(); });
    });
    // The text is searched for anywhere in the message, because the layers above may put their own
    // words in front.
    EXPECT_NE(text.find(fmt::format("No discriminant in enum `Role` matches the value `{}`", bad)), std::string::npos) << text;
  }
}

}  // namespace service_queries_test
}  // namespace
}  // namespace vorn::api
