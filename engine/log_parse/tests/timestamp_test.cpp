// The fixed-field timestamp reader against date::parse of the same texts.
#include "log_parse/timestamp.h"

#include <random>
#include <sstream>

#include <date/date.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log_parse/log_parse.h"

namespace vorn::log_parse {
namespace {

using std::chrono::nanoseconds;

// Reads the text with date::parse as the reference result and returns nullopt once the stream
// fails. Text left over after the format is not noticed here. A time without a zone is taken as
// UTC, so callers subtract the offset themselves.
std::optional<UtcTime> by_date(const std::string& text, const std::string& fmt) {
  std::istringstream in(text);
  date::sys_time<nanoseconds> t;
  in >> date::parse(fmt, t);
  if (in.fail()) return std::nullopt;
  return UtcTime(t.time_since_epoch());
}

// The generator has a fixed seed, so each run checks the same 2000 times.
TEST(Timestamp, AgreesWithDateParseOnGeneratedTimes) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // Years run from 1700 to 2249, inside the roughly 1677 to 2262 that signed 64-bit nanoseconds
    // around 1970 can hold. Days stop at 28, so each is valid in every month.
    int y = 1700 + static_cast<int>(rng() % 550), mo = 1 + static_cast<int>(rng() % 12), d = 1 + static_cast<int>(rng() % 28);
    int h = static_cast<int>(rng() % 24), mi = static_cast<int>(rng() % 60), s = static_cast<int>(rng() % 60);
    int ms = static_cast<int>(rng() % 1000), us = static_cast<int>(rng() % 1000000);
    int oh = static_cast<int>(rng() % 15), om = static_cast<int>(rng() % 4) * 15;
    char sign = rng() % 2 ? '+' : '-';
    // The sign covers hours and minutes together: '-' with 5 and 30 gives -(18000 + 1800) =
    // -19800.
    int32_t off = (sign == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    SCOPED_TRACE(i);
    // Redis: day and month name.
    std::string redis = fmt::format("{:02} {} {:04} {:02}:{:02}:{:02}.{:03}", d, kMonths[mo - 1], y, h, mi, s, ms);
    auto want = by_date(redis, "%d %b %Y %H:%M:%S");
    ASSERT_TRUE(want);
    // The text carries no zone, so the offset argument decides: 10:00 read with 3600 must come out
    // as 09:00 UTC.
    EXPECT_EQ(parse_timestamp(redis, PATTERNS[0].ts_format, off), *want - std::chrono::seconds(off)) << redis;
    // Zoned, any fraction length.
    std::string zoned = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}{}{:02}:{:02}", y, mo, d, h, mi, s, us, sign, oh, om);
    want = by_date(zoned, "%Y-%m-%dT%H:%M:%S%Ez");
    ASSERT_TRUE(want);
    // The odd offset 12345 must have no effect, because the text names its own zone.
    EXPECT_EQ(parse_timestamp(zoned, PATTERNS[1].ts_format, 12345), *want) << zoned;
    // MariaDb: padded hour, no fraction.
    std::string maria = fmt::format("{:04}-{:02}-{:02} {:2}:{:02}:{:02}", y, mo, d, h, mi, s);
    // The reference gets a zero-padded hour, "07" where the tested text has " 7".
    std::string maria_d = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", y, mo, d, h, mi, s);
    want = by_date(maria_d, "%Y-%m-%d %H:%M:%S");
    ASSERT_TRUE(want);
    EXPECT_EQ(parse_timestamp(maria, PATTERNS[3].ts_format, off), *want - std::chrono::seconds(off)) << maria;
  }
}

TEST(Timestamp, RejectsWhatDoesNotFit) {
  struct Case {
    const char* text;
    const char* format;
  } cases[] = {
      {"2024-02-30 10:00:00.000", "%Y-%m-%d %H:%M:%S%.3f"},  // no such day
      {"2024-13-01 10:00:00.000", "%Y-%m-%d %H:%M:%S%.3f"},
      {"2024-01-01 24:00:00.000", "%Y-%m-%d %H:%M:%S%.3f"},
      {"2024-01-01 10:60:00.000", "%Y-%m-%d %H:%M:%S%.3f"},
      {"2024-01-01 10:00:00.00", "%Y-%m-%d %H:%M:%S%.3f"},    // two fraction digits
      {"2024-01-01 10:00:00.0000", "%Y-%m-%d %H:%M:%S%.3f"},  // four
      {"2024-01-01 10:00:00.", "%Y-%m-%d %H:%M:%S%.f"},
      {"2024-01-01 10:00:00.5+24:00", "%Y-%m-%d %H:%M:%S%.f%:z"},
      {"2024-01-01 10:00:00.5", "%Y-%m-%d %H:%M:%S%.f%:z"},
      {"01 Foo 2024 10:00:00.123", "%d %b %Y %H:%M:%S%.3f"},
      {"2024-01-01 10:00:00 trailing", "%Y-%m-%d %H:%M:%S"},
      {"9999-12-31 23:59:59", "%Y-%m-%d %H:%M:%S"},  // beyond the nanosecond range
      {"", "%Y-%m-%d %H:%M:%S"},
  };
  for (const Case& c : cases) EXPECT_FALSE(parse_timestamp(c.text, c.format, 0)) << c.text;
}

TEST(Timestamp, FractionBeyondNineDigitsIsDropped) {
  auto t = parse_timestamp("2024-01-01T00:00:00.1234567891234+00:00", "%Y-%m-%dT%H:%M:%S%.f%:z", 0);
  ASSERT_TRUE(t);
  // The time is after 1970, so the remainder is the nanoseconds within the second: the first nine
  // of the thirteen digits.
  EXPECT_EQ(t->time_since_epoch().count() % 1'000'000'000, 123456789);
}

}  // namespace
}  // namespace vorn::log_parse
