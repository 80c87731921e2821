/*
 * Checks three text forms: the quoted debug form of values and containers, the compact debug form
 * of durations, and the human form of durations with its parser. Tables pair an input with its
 * exact output, and SCOPED_TRACE names the row that fails. The human form is also parsed back,
 * which ties the formatter and the parser to the same unit lengths.
 */
#include "base/fmt_util.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "base/uuid.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

struct Queue {
  int id;
};
// The debug code finds this overload by argument-dependent lookup, so it must stay in the
// namespace of its type. The same overload then serves elements inside vectors and optionals.
void append_debug(std::string& out, const Queue& q) { out += fmt::format("Queue#{}", q.id); }

TEST(FmtUtil, DebugFormOfStrings) {
  const struct {
    std::string label;
    std::string text;
    std::string expected;
  } cases[] = {
      {"plain", "abc", R"("abc")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"single quote stays", "it's", R"("it's")"},
      {"tab, return, line feed", "\t\r\n", R"("\t\r\n")"},
      {"zero byte", std::string("a\0b", 3), R"("a\0b")"},
      {"escape character", "\x1b[0m", R"("\u{1b}[0m")"},
      {"other control characters", "\x01\x7f", R"("\u{1}\u{7f}")"},
      {"C1 control", "\xC2\x85", R"("\u{85}")"},
      {"printable non-ASCII stays", "h\xC3\xA9 \xE2\x82\xAC", "\"h\xC3\xA9 \xE2\x82\xAC\""},
      {"bytes that are not UTF-8", "a\x80\xE2\x82", R"("a\x80\xe2\x82")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(debug_str(c.text), c.expected);
    EXPECT_EQ(fmt::format("{}", debug(c.text)), c.expected);
  }
}

TEST(FmtUtil, DebugFormOfValuesAndContainers) {
  const std::optional<int> none;
  const std::optional<std::string> some_text = "x";
  const std::vector<std::optional<uint32_t>> mixed = {3, std::nullopt};
  // Inserted out of order on purpose of the check: std::set sorts, so the output starts with "a".
  const std::set<std::string> set = {"b", "a"};
  const std::map<std::string, int> map = {{"k", 1}, {"l", 2}};
  const std::vector<std::string> empty;

  EXPECT_EQ(fmt::format("{}", debug(none)), "None");
  EXPECT_EQ(fmt::format("{}", debug(std::optional<int>(3))), "Some(3)");
  EXPECT_EQ(fmt::format("{}", debug(some_text)), R"(Some("x"))");
  EXPECT_EQ(fmt::format("{}", debug(mixed)), "[Some(3), None]");
  EXPECT_EQ(fmt::format("{}", debug(std::vector<std::string>{"a", "b"})), R"(["a", "b"])");
  EXPECT_EQ(fmt::format("{}", debug(empty)), "[]");
  EXPECT_EQ(fmt::format("{}", debug(set)), R"({"a", "b"})");
  EXPECT_EQ(fmt::format("{}", debug(map)), R"({"k": 1, "l": 2})");
  EXPECT_EQ(fmt::format("{}", debug(std::pair<int, std::string>(1, "x"))), R"((1, "x"))");
  EXPECT_EQ(fmt::format("{}", debug(true)), "true");
  // A char literal is delimited by single quotes, so here the quote is escaped, unlike inside a
  // string.
  EXPECT_EQ(fmt::format("{}", debug('\'')), R"('\'')");
  EXPECT_EQ(fmt::format("{}", debug("lit")), R"("lit")");
  EXPECT_EQ(fmt::format("{}", debug(std::string_view("sv"))), R"("sv")");
  EXPECT_EQ(fmt::format("{}", debug(std::optional<nanoseconds>(1500ms))), "Some(1.5s)");
  EXPECT_EQ(fmt::format("{}", debug(UtcTime(1500ms))), "1970-01-01T00:00:01.500Z");
  EXPECT_EQ(fmt::format("{}", debug(Uuid())), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(fmt::format("{}", debug(std::vector<Queue>{{1}, {2}})), "[Queue#1, Queue#2]");
  EXPECT_EQ(debug_string(std::optional<Queue>(Queue{7})), "Some(Queue#7)");
}

TEST(FmtUtil, DurationDebugForm) {
  // The unit is the largest one that the magnitude reaches, with seconds as the ceiling: 90s stays
  // "90s". The rest becomes a decimal fraction without trailing zeros, so 1500us gives "1.5ms".
  // nanoseconds::min() has no positive counterpart in 64 bits, so a plain negation would overflow.
  const struct {
    nanoseconds d;
    std::string expected;
  } cases[] = {
      {0ns, "0ns"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {999'999'999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {7s, "7s"},
      {10s, "10s"},
      {90s, "90s"},
      {1'000'000'001ns, "1.000000001s"},
      {-1500ms, "-1.5s"},
      {nanoseconds::min(), "-9223372036.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(format_duration_debug(c.d), c.expected);
  }
}

TEST(FmtUtil, DurationHumanForm) {
  constexpr auto kDay = 86'400s;
  // A year is 365.25 days (31'557'600 s) and a month 30.44 days (2'630'016 s). Units with a zero
  // amount are dropped, and only day, month and year take a plural "s".
  const struct {
    nanoseconds d;
    std::string expected;
  } cases[] = {
      {0ns, "0s"},
      {1s, "1s"},
      {60s, "1m"},
      {90s, "1m 30s"},
      {600s, "10m"},
      {1h + 30min, "1h 30m"},
      {kDay, "1day"},
      {2 * kDay + 3h, "2days 3h"},
      {2'630'016s, "1month"},
      {31'557'600s, "1year"},
      {2 * 31'557'600s + 2 * 2'630'016s + 1s, "2years 2months 1s"},
      {1500ms, "1s 500ms"},
      {1'001'001ns, "1ms 1us 1ns"},
      {1h + 1ns, "1h 1ns"},
      {-90s, "-1m 30s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(format_duration_human(c.d), c.expected);
    // The parser refuses a leading minus, so negative rows are checked in one direction only.
    if (c.d >= 0ns) {
      EXPECT_EQ(parse_duration_human(c.expected), c.d);
    }
  }
}

TEST(FmtUtil, ParsesHumanDurations) {
  // Amounts add up and may repeat a unit; spaces are optional. Case matters: "1M" is a month,
  // "10m" ten minutes. A number without a unit fails the whole text, even after a good part as in
  // "1h 30". 300 years is about 9.47e18 ns, above the signed 64-bit limit of about 9.22e18, so it
  // is refused rather than wrapped.
  const struct {
    std::string text;
    std::optional<nanoseconds> expected;
  } cases[] = {
      {"600s", 600s},
      {"10m", 600s},
      {"1h 30m", 5400s},
      {"1h30m", 5400s},
      {"  5 s ", 5s},
      {"2 hours 1 min", 7260s},
      {"3nsec 2usec 1msec", 1'002'003ns},
      {"1w", 604'800s},
      {"1M", 2'630'016s},
      {"1y", 31'557'600s},
      {"1sec 1secs 1second 1seconds", 4s},
      {"0s", 0s},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"10", std::nullopt},
      {"s", std::nullopt},
      {"1.5h", std::nullopt},
      {"-1s", std::nullopt},
      {"10x", std::nullopt},
      {"1h 30", std::nullopt},
      {"1 \u00b5s", std::nullopt},
      {"300years", std::nullopt},
      {"99999999999999999999s", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_duration_human(c.text), c.expected);
  }
}

}  // namespace
}  // namespace vorn
