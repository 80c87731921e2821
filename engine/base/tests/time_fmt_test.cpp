/*
 * Checks the conversion between UTC instants, counted in nanoseconds from the Unix epoch, and RFC
 * 3339 text, in both directions. Formatting is tested first against literal strings, then by
 * parsing its own output back, and parsing is tested last on accepted and rejected text. The
 * extremes of the clock's range recur as inputs because rounding or offset arithmetic near them
 * can leave what the type can hold.
 */
#include "base/time_fmt.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Negative counts give instants before 1970, so at(-1) is the last nanosecond of 1969.
UtcTime at(int64_t ns) { return UtcTime(nanoseconds(ns)); }

TEST(TimeFmt, FormatsWithTheRequestedDigits) {
  const UtcTime t = at(1'700'000'000'123'456'789);  // 2023-11-14T22:13:20.123456789Z
  const struct {
    std::string label;
    UtcTime t;
    FracDigits digits;
    std::string expected;
  } cases[] = {
      {"auto, whole second", at(0), FracDigits::Auto, "1970-01-01T00:00:00Z"},
      {"auto, millis", at(1'700'000'000'120'000'000), FracDigits::Auto, "2023-11-14T22:13:20.120Z"},
      {"auto, micros", at(1'700'000'000'123'456'000), FracDigits::Auto, "2023-11-14T22:13:20.123456Z"},
      {"auto, nanos", t, FracDigits::Auto, "2023-11-14T22:13:20.123456789Z"},
      {"auto, one nanosecond", at(1), FracDigits::Auto, "1970-01-01T00:00:00.000000001Z"},
      {"secs truncates", t, FracDigits::Secs, "2023-11-14T22:13:20Z"},
      {"millis truncates", t, FracDigits::Millis, "2023-11-14T22:13:20.123Z"},
      {"micros truncates", t, FracDigits::Micros, "2023-11-14T22:13:20.123456Z"},
      {"nanos keeps zeros", at(0), FracDigits::Nanos, "1970-01-01T00:00:00.000000000Z"},
      {"before the epoch", at(-1), FracDigits::Auto, "1969-12-31T23:59:59.999999999Z"},
      {"before the epoch, truncated earlier", at(-1), FracDigits::Secs, "1969-12-31T23:59:59Z"},
      {"leap day", at(1'709'164'800'000'000'000), FracDigits::Auto, "2024-02-29T00:00:00Z"},
      {"earliest instant", UtcTime::min(), FracDigits::Auto, "1677-09-21T00:12:43.145224192Z"},
      {"latest instant", UtcTime::max(), FracDigits::Auto, "2262-04-11T23:47:16.854775807Z"},
  };
  // Dropping digits must move towards the past, not towards zero: at(-1) with Secs gives 23:59:59
  // of 1969 and not the epoch. Auto picks no fraction or the shortest of three, six or nine digits
  // that loses nothing, so 120 ms prints as .120.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(format_rfc3339(c.t, c.digits), c.expected);
  }
  // A false third argument writes the zero offset as +00:00 in place of Z.
  EXPECT_EQ(format_rfc3339(t, FracDigits::Millis, false), "2023-11-14T22:13:20.123+00:00");
}

TEST(TimeFmt, RoundTripsForEachDigitCount) {
  // The extra second on the minimum is needed: that instant lies 0.145224192 s past a whole
  // second, so rounding it down to seconds would fall below the representable range.
  const UtcTime samples[] = {at(0), at(-1), at(1'700'000'000'123'456'789), UtcTime::max(),
                             at(951'782'400'000'000'000) /* 2000-02-29 */, UtcTime::min() + 1s};
  const struct {
    FracDigits digits;
    int64_t unit;  // the fixed digit counts keep whole multiples of this
  } modes[] = {{FracDigits::Secs, 1'000'000'000}, {FracDigits::Millis, 1'000'000}, {FracDigits::Micros, 1'000},
               {FracDigits::Nanos, 1}, {FracDigits::Auto, 1}};
  for (const auto& m : modes) {
    for (UtcTime t : samples) {
      SCOPED_TRACE(format_rfc3339(t, m.digits));
      const int64_t n = t.time_since_epoch().count();
      // C++ remainders take the sign of the dividend, so the unit is added and the remainder taken
      // again to get a floor. For n = -1 and a unit of 1,000,000,000 the remainder becomes
      // 999,999,999 and the result -1,000,000,000, one whole second before the epoch.
      const UtcTime truncated = at(n - ((n % m.unit) + m.unit) % m.unit);
      EXPECT_EQ(parse_rfc3339(format_rfc3339(t, m.digits)), truncated);
      EXPECT_EQ(parse_rfc3339(format_rfc3339(t, m.digits, false)), truncated);
    }
  }
  // The true minimum can only round-trip with its full fraction, so this relies on the default
  // digits dropping nothing.
  EXPECT_EQ(parse_rfc3339(format_rfc3339(UtcTime::min())), UtcTime::min());
}

TEST(TimeFmt, ParsesOffsetsAndVariants) {
  const UtcTime base = at(1'700'000'000'000'000'000);  // 2023-11-14T22:13:20Z
  const struct {
    std::string text;
    UtcTime expected;
  } cases[] = {
      {"2023-11-14T22:13:20Z", base},
      {"2023-11-14t22:13:20z", base},
      {"2023-11-14 22:13:20Z", base},
      {"2023-11-14T22:13:20+00:00", base},
      {"2023-11-14T22:13:20-00:00", base},
      {"2023-11-14T23:13:20+01:00", base},
      {"2023-11-14T16:43:20-05:30", base},
      {"2023-11-15T00:13:20+02:00", base},
      {"2023-11-14T22:13:20.5Z", base + 500ms},
      {"2023-11-14T22:13:20.123456789123Z", base + 123456789ns},
  };
  // The offset is subtracted to reach UTC: 16:43:20-05:30 is 22:13:20Z. Digits beyond the ninth
  // are cut off. An empty optional compares unequal to an instant, so a failed parse shows up here
  // as a mismatch.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(try_parse_rfc3339(c.text), c.expected);
  }
}

TEST(TimeFmt, RejectsMalformedText) {
  const struct {
    std::string label;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"date only", "2023-11-14"},
      {"no zone", "2023-11-14T22:13:20"},
      {"zone without colon", "2023-11-14T22:13:20+0100"},
      {"short year", "223-11-14T22:13:20Z"},
      {"month 13", "2023-13-14T22:13:20Z"},
      {"February 30", "2024-02-30T00:00:00Z"},
      {"29 February in a common year", "2023-02-29T00:00:00Z"},
      {"hour 24", "2023-11-14T24:00:00Z"},
      {"minute 60", "2023-11-14T22:60:00Z"},
      {"second 60", "2023-11-14T23:59:60Z"},
      {"offset hour 24", "2023-11-14T22:13:20+24:00"},
      {"dot without digits", "2023-11-14T22:13:20.Z"},
      {"trailing text", "2023-11-14T22:13:20Zx"},
      {"other separator", "2023-11-14X22:13:20Z"},
      {"after 2262", "2262-04-12T00:00:00Z"},
      {"before 1677", "1677-09-21T00:00:00Z"},
      {"sign in a field", "2023-+1-14T22:13:20Z"},
  };
  // Besides bad syntax, the cases cover well-formed dates that don't exist and instants outside
  // the 64-bit nanosecond range.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(try_parse_rfc3339(c.text).has_value());
  }
  // The throwing variant must report the failure as InvalidData and quote the offending text.
  try {
    parse_rfc3339("2023-11-14");
    ADD_FAILURE() << "parsed";
  } catch (const IoError& e) {
    EXPECT_EQ(e.code(), IoErrorKind::InvalidData);
    EXPECT_EQ(e.message(), "invalid RFC 3339 date-time \"2023-11-14\"");
  }
}

}  // namespace
}  // namespace vorn
