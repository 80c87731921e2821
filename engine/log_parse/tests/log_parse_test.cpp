/*
 * Checks line parsing, level words, offset inference and format detection against tables of fixed
 * cases. The last two tests need no expected values: they run match_fields and
 * match_fields_by_captures on the same line and require the same answer, so a shortcut that drifts
 * from its expression shows up. Most cases carry a label or are printed on failure, to tell which
 * entry of a table broke.
 */
#include "log_parse/log_parse.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include "log_parse/detail.h"

namespace vorn::log_parse {
namespace {

using namespace std::chrono;
using Attrs = db::StrMap;

// Builds an expected instant from calendar parts in UTC. A case with an offset must therefore give
// the shifted hour: 10:00 at offset 3600 is written with hour 9.
UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  return UtcTime(sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms));
}

// When matches is false the loop checks only that no row came back, so the time, level, msg and
// attrs of such a case are fillers.
struct LineCase {
  const char* label;
  Format format;
  int32_t offset;
  const char* line;
  bool matches;
  UtcTime time;
  uint8_t level;
  const char* msg;
  Attrs attrs;
};

// The offsets 999 and 5555 on Syslog and RabbitMq must have no effect, because those timestamps
// carry their own zone. The Postgres case at -7200 turns 10:00 into 12:00, which also shows that
// the zone word CEST is not used.
TEST(LogParse, LinesPerFormat) {
  const LineCase cases[] = {
      {"redis", Format::Redis, 3600, "12:M 01 Jan 2024 10:00:00.123 * Ready", true, at(2024, 1, 1, 9, 0, 0, 123), 25,
       "Ready", {{"pid", "12"}}},
      {"redis debug", Format::Redis, 0, "1:C 01 jan 2024 10:00:00.000 - x", true, at(2024, 1, 1, 10, 0, 0), 10, "x",
       {{"pid", "1"}}},
      {"redis bad month gives epoch", Format::Redis, 0, "1:C 01 Foo 2024 10:00:00.000 # w", true, UtcTime{}, 30, "w",
       {{"pid", "1"}}},
      {"syslog with pid", Format::Syslog, 999, "2024-03-01T10:00:00.5+02:00 host sshd[77]: accepted", true,
       at(2024, 3, 1, 8, 0, 0, 500), 23, "accepted", {{"pid", "77"}}},
      {"syslog without pid", Format::Syslog, 0, "2024-03-01T10:00:00.000001-01:30 host kernel: oops", true,
       at(2024, 3, 1, 11, 30, 0) + microseconds(1), 23, "oops", {}},
      {"postgres log", Format::Postgres, 0, "2024-01-01 10:00:00.123 UTC [42] LOG:  database system is ready", true,
       at(2024, 1, 1, 10, 0, 0, 123), 20, "database system is ready", {{"pid", "42"}}},
      {"postgres debug3", Format::Postgres, 0, "2024-01-01 10:00:00.123 UTC [42] DEBUG3:  x", true,
       at(2024, 1, 1, 10, 0, 0, 123), 10, "x", {{"pid", "42"}}},
      {"postgres user@db", Format::Postgres, -7200, "2024-01-01 10:00:00.123 CEST [42] app@shop ERROR:  boom", true,
       at(2024, 1, 1, 12, 0, 0, 123), 40, "boom", {{"pid", "42"}}},
      {"postgres unknown level", Format::Postgres, 0, "2024-01-01 10:00:00.123 UTC [42] DETAIL:  d", true,
       at(2024, 1, 1, 10, 0, 0, 123), 23, "d", {{"pid", "42"}}},
      {"postgres no level", Format::Postgres, 0, "2024-01-01 10:00:00.123 UTC [42] hello", false, {}, 0, "", {}},
      {"mariadb padded hour", Format::MariaDb, 0, "2024-01-01  9:05:01 7 [Warning] slow", true, at(2024, 1, 1, 9, 5, 1),
       30, "slow", {{"thread", "7"}}},
      {"pgbouncer", Format::PgBouncer, 0, "2024-01-01 10:00:00.123 UTC [9] LOG stats: 0 xacts", true,
       at(2024, 1, 1, 10, 0, 0, 123), 20, "stats: 0 xacts", {{"pid", "9"}}},
      {"pgbouncer other word", Format::PgBouncer, 0, "2024-01-01 10:00:00.123 UTC [9] INFO x", false, {}, 0, "", {}},
      {"rabbitmq", Format::RabbitMq, 5555, "2024-01-01 10:00:00.123456+03:00 [info] <0.230.0> started", true,
       at(2024, 1, 1, 7, 0, 0, 123) + microseconds(456), 20, "started", {{"erl_pid", "<0.230.0>"}}},
      {"python logging", Format::PythonLogging, 0, "2024-01-01 10:00:00,250 app.web - WARNING - careful", true,
       at(2024, 1, 1, 10, 0, 0, 250), 30, "careful", {}},
      {"supervisor", Format::Supervisor, 0, "2024-01-01 10:00:00,250 INFO spawned: 'web' with pid 4242", true,
       at(2024, 1, 1, 10, 0, 0, 250), 20, "spawned: 'web' with pid 4242", {}},
      {"supervisor unknown word", Format::Supervisor, 0, "2024-01-01 10:00:00,250 BLAH x", true,
       at(2024, 1, 1, 10, 0, 0, 250), 23, "x", {}},
      {"empty message", Format::Supervisor, 0, "2024-01-01 10:00:00,250 INFO ", true, at(2024, 1, 1, 10, 0, 0, 250), 20,
       "", {}},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The cast from Format to an index relies on the order of PATTERNS, which the NeedsOffset test
    // verifies.
    auto d = LogDescriptor::with_pattern(static_cast<size_t>(c.format), c.offset);
    auto row = d.parse(c.line);
    // An assertion and not an expectation: if the two disagree, the remaining checks on the row
    // make no sense.
    ASSERT_EQ(row.has_value(), c.matches);
    if (!row) continue;
    EXPECT_EQ(row->time, c.time);
    EXPECT_EQ(row->level, c.level);
    EXPECT_EQ(row->msg, c.msg);
    // The whole list is compared, so an optional group that took no part must leave no entry, as
    // in the Syslog case without a pid.
    EXPECT_EQ(row->attribs, c.attrs);
    // Parsing sets time, level, attributes and message; the other fields must still have their
    // defaults.
    EXPECT_EQ(row->kind, 0);
    EXPECT_EQ(row->thread_id, 0u);
    EXPECT_TRUE(row->span_slug.empty() && row->system_name.empty() && row->job_id.is_nil());
  }
}

// The comma is exchanged for a full stop before the time is read, so ",456" has to come out as 456
// milliseconds.
TEST(LogParse, CommaFractionIsTheSameInstantAsAFullStop) {
  auto d = LogDescriptor::with_pattern(static_cast<size_t>(Format::Supervisor), 0);
  auto comma = d.parse("2024-05-05 01:02:03,456 INFO a");
  // The full-stop form does not match the expression, so compare with the instant itself.
  ASSERT_TRUE(comma);
  EXPECT_EQ(comma->time, at(2024, 5, 5, 1, 2, 3, 456));
}

// The split needs a known level word followed by a colon and a space. "INFO:no space" lacks the
// space and ": empty word" lacks the word, so both stay whole at level 23.
TEST(LogParse, GenericLines) {
  struct Case {
    const char* line;
    uint8_t level;
    const char* msg;
  } cases[] = {
      {"ERROR: disk full", 40, "disk full"},
      {"warning3: x: y", 30, "x: y"},
      {"request: GET /", 23, "request: GET /"},
      {"no colon at all", 23, "no colon at all"},
      {"INFO:no space", 23, "INFO:no space"},
      {": empty word", 23, ": empty word"},
      {"", 23, ""},
  };
  for (const Case& c : cases) {
    auto row = LogDescriptor::generic().parse(c.line);
    // The generic rule accepts the empty line too, so a row is expected in every case.
    ASSERT_TRUE(row) << c.line;
    EXPECT_EQ(row->level, c.level) << c.line;
    EXPECT_EQ(row->msg, c.msg) << c.line;
    EXPECT_EQ(row->time, UtcTime{});
    EXPECT_TRUE(row->attribs.empty());
  }
}

// Only trailing digits are dropped, so "2INFO" is unknown, and "123" has nothing left.
// "INFORMATIONAL" is longer than any entry of the table. The last literal is split before "BUG"
// because B is a hexadecimal digit and would otherwise be read as part of the escape.
TEST(LogParse, LevelFromWord) {
  struct Case {
    const char* word;
    std::optional<uint8_t> level;
  } cases[] = {
      {"TRACE", 5},        {"noise", 5},     {"Dbg", 10},   {"DEBUG5", 10},      {"fine", 10},   {"LOG", 20},
      {"info", 20},        {"NOTE", 20},     {"Information", 20}, {"NOTICE", 25}, {"warn", 30},   {"WARNING", 30},
      {"err", 40},         {"ERROR", 40},    {"crit", 50},  {"CRITICAL", 50},    {"fatal", 50},  {"PANIC", 50},
      {"alert", 50},       {"EMERG", 50},    {"emergency", 50}, {"123", std::nullopt}, {"", std::nullopt},
      {"INFOS", std::nullopt}, {"IN FO", std::nullopt}, {"2INFO", std::nullopt}, {"INFORMATIONAL", std::nullopt},
      {"D\xc3\xa9" "BUG", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(level_from_word(c.word), c.level) << c.word;
}

// The difference is local time minus modification time, so a writer east of UTC gives a positive
// offset. "behind" is -19740 seconds, 840 past the 21st quarter hour, and goes on to -19800.
TEST(LogParse, InferOffset) {
  auto base = at(2024, 6, 1, 0, 0, 0);
  struct Case {
    const char* label;
    nanoseconds diff;
    std::optional<int32_t> want;
  } cases[] = {
      {"two hours ahead", hours(2) + seconds(10), 7200},
      {"behind", -(hours(5) + minutes(29)), -19800},
      {"half rounds away from zero", seconds(450), 900},
      {"negative half", seconds(-450), -900},
      {"below half", seconds(449), 0},
      {"fraction truncated before rounding", seconds(449) + milliseconds(999), 0},
      {"negative fraction truncated toward zero", -(seconds(449) + milliseconds(999)), 0},
      {"fifteen hours", hours(15), 54000},
      {"just past fifteen hours", hours(15) + seconds(1), std::nullopt},
      {"sixteen hours", hours(16), std::nullopt},
      {"minus sixteen", -hours(16), std::nullopt},
  };
  // The base date cancels out; only the difference decides the result.
  for (const Case& c : cases) EXPECT_EQ(infer_offset(base + c.diff, base), c.want) << c.label;
  // Centuries apart must not overflow.
  EXPECT_EQ(infer_offset(UtcTime::max(), UtcTime::min()), std::nullopt);
}

TEST(LogParse, Detect) {
  // pg and bouncer differ in the colon after LOG. Each fits one of the two formats and not the
  // other, so the mixed samples are decided by the counts alone.
  const std::string pg = "2024-01-01 10:00:00.123 UTC [1] LOG:  a";
  const std::string bouncer = "2024-01-01 10:00:00.123 UTC [1] LOG b";
  const std::string py = "2024-01-01 10:00:00,123 x - INFO - m";
  struct Case {
    const char* label;
    std::vector<std::string> lines;
    std::optional<Format> want;
  } cases[] = {
      {"empty file", {}, std::nullopt},
      {"only blank lines", {"", "\r\n", "\n"}, std::nullopt},
      {"no known format", {"hello", "world"}, std::nullopt},
      {"more bouncer lines win", {pg, bouncer, bouncer}, Format::PgBouncer},
      {"more postgres lines win", {bouncer, pg, pg}, Format::Postgres},
      {"tie goes to the earlier format", {bouncer, pg}, Format::Postgres},
      {"trailing CR LF removed", {py + "\r\n", py + "\n"}, Format::PythonLogging},
      {"python beats supervisor when all match", {py}, Format::PythonLogging},
      {"a matching minority still counts", {"x", "y", py}, Format::PythonLogging},
  };
  // No expression has to match a majority of the lines: one hit among three is enough when no
  // other format has more.
  for (const Case& c : cases) {
    LogDescriptor d = detect(c.lines);
    EXPECT_EQ(d.format(), c.want) << c.label;
    // detect compares shapes and reads no times, so the offset is left at zero for the caller to
    // set.
    EXPECT_EQ(d.offset(), 0);
  }
  // Only the first ten non-empty lines count.
  std::vector<std::string> late(10, "noise");
  // The eleventh line would match PythonLogging, but the sample is already full with ten lines
  // that match nothing.
  late.push_back(py);
  EXPECT_EQ(detect(late).format(), std::nullopt);
}

TEST(LogParse, NeedsOffset) {
  // Runs over all formats, so a new entry with a wrong zone flag or in the wrong place fails here.
  for (size_t i = 0; i < kFormatCount; ++i) {
    auto d = LogDescriptor::with_pattern(i);
    bool zoned = PATTERNS[i].format == Format::Syslog || PATTERNS[i].format == Format::RabbitMq;
    EXPECT_EQ(d.needs_offset(), !zoned) << format_name(PATTERNS[i].format);
    // Pins the order that lets other code cast a Format to an index into PATTERNS.
    EXPECT_EQ(PATTERNS[i].format, static_cast<Format>(i));
  }
  // A generic row has no time from the line, so there is nothing an offset could shift.
  EXPECT_FALSE(LogDescriptor::generic().needs_offset());
  // A negative offset must take hours and minutes from its absolute value: 19800 is 5 hours and 30
  // minutes.
  EXPECT_EQ(format_offset(-19800), "-05:30");
  EXPECT_EQ(format_offset(0), "+00:00");
}

// The hand-cut Postgres groups agree with the expression's captures on lines built to hit
// the optional user@database part's edges.
TEST(LogParse, PostgresHandCutAgreesWithCaptures) {
  const size_t pg = static_cast<size_t>(Format::Postgres);
  // The part before the optional user is the same in every line, so a difference between the two
  // ways comes from the rest.
  const char* prefix = "2024-01-01 10:00:00.123 UTC [42] ";
  // The edges are an empty user or database, a second "@", a doubled space, two digits after the
  // level, and line feeds in the message. "a@b X: y@z Q: r" must give level X and message "y@z Q:
  // r", not a later split.
  const char* rests[] = {
      "LOG:  x",           "a@b LOG:  x",   "@b LOG: x",       "a@ LOG: x",        "a@b  LOG: x",
      "a@b@c LOG: x",      "a b@c LOG: x",  "a@b LOG:x",       "a@b X: y@z Q: r", "A@B: x",
      "a@b LOG1: x",       "a@b LOG12: x",  "a@b log: x",      "LOG: a\nb",        "a@b LOG: x\n",
      "a@b LOG: \n LOG: y", "x@y ERR: x@y WARN: z", "a@b:  c",  "",                 "a@b LOG:",
  };
  for (const char* r : rests) {
    std::string line = std::string(prefix) + r;
    Fields a, b;
    bool ma = match_fields(pg, line, a);
    bool mb = match_fields_by_captures(pg, line, b);
    // Agreeing on no match is a pass as well; several of these lines are meant to be refused by
    // both.
    ASSERT_EQ(ma, mb) << r;
    if (!ma) continue;
    // Views compare by content, so an empty group and one that took no part count as equal here.
    EXPECT_EQ(a.lvl, b.lvl) << r;
    EXPECT_EQ(a.msg, b.msg) << r;
    EXPECT_EQ(a.pid, b.pid) << r;
    EXPECT_EQ(a.ts, b.ts) << r;
  }
}

// Every prefix of every sample line, and each with one byte flipped, parses without harm, and
// the groups parse takes (head-only pass, hand-cut Postgres) equal the full capture pass.
TEST(LogParse, TruncationAndFlipSweep) {
  const char* lines[] = {
      "12:M 01 Jan 2024 10:00:00.123 * Ready",
      "2024-03-01T10:00:00.5+02:00 host sshd[77]: accepted",
      "2024-01-01 10:00:00.123 CEST [42] app@shop ERROR:  boom",
      "2024-01-01  9:05:01 7 [Warning] slow",
      "2024-01-01 10:00:00.123 UTC [9] LOG stats",
      "2024-01-01 10:00:00.123456+03:00 [info] <0.230.0> started",
      "2024-01-01 10:00:00,250 app.web - WARNING - careful",
      "2024-01-01 10:00:00,250 INFO spawned",
  };
  // One sample for each format, so every expression is cut and damaged at each of its positions.
  for (const char* full : lines) {
    std::string s = full;
    // Starts at the empty prefix and ends with the full line.
    for (size_t n = 0; n <= s.size(); ++n) {
      // -1 stands for the undamaged prefix, so a prefix of n bytes is tried in n + 1 variants.
      for (int flip = -1; flip < static_cast<int>(n); ++flip) {
        std::string t = s.substr(0, n);
        // The samples are ASCII, so flipping the top bit gives a byte outside ASCII and often text
        // that is not valid UTF-8. The expressions must take it, because they are matched as
        // Latin-1.
        if (flip >= 0) t[static_cast<size_t>(flip)] ^= 0x80;
        // Each variant goes through all formats and not just its own, which covers lines that fail
        // early or fit a neighbouring format.
        for (size_t i = 0; i < kFormatCount; ++i) {
          (void)LogDescriptor::with_pattern(i).parse(t);
          Fields a, b;
          // out is left alone on failure, so the groups are compared only after both ways have
          // agreed on a match.
          bool ma = match_fields(i, t, a), mb = match_fields_by_captures(i, t, b);
          ASSERT_EQ(ma, mb) << t;
          if (ma) ASSERT_TRUE(a.ts == b.ts && a.pid == b.pid && a.lvl == b.lvl && a.msg == b.msg) << t;
        }
        (void)LogDescriptor::generic().parse(t);
      }
    }
  }
}

}  // namespace
}  // namespace vorn::log_parse
