/*
 * Converts in both directions between a nanosecond count since the Unix epoch and RFC 3339 text.
 * Formatting splits the count into days, second of day and fraction, then writes fixed-width
 * digits into a stack buffer. Parsing moves one cursor, pos, from left to right with read_fixed
 * and expect, which advance it only on success, and then folds the fields into a single count
 * under overflow checks. The throwing parser wraps the optional one, so both accept the same
 * texts.
 */
#include "base/time_fmt.h"

#include "base/error.h"
#include "base/fmt_util.h"

namespace vorn {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;

// Fills from the right, so short values get leading zeros: v = 7 with width 2 gives "07". Digits
// beyond width are dropped, and no terminator is written.
void put_digits(char* out, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// Reads exactly `width` decimal digits at `pos`.
bool read_fixed(std::string_view s, size_t& pos, int width, int& out) {
  // The cursor never passes s.size(), so this unsigned subtraction cannot wrap.
  if (s.size() - pos < static_cast<size_t>(width)) return false;
  int v = 0;
  for (int i = 0; i < width; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += width;
  out = v;
  return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string format_rfc3339(UtcTime t, FracDigits digits, bool use_z) {
  // Split with integer floor division: the chrono conversions of the earliest days would
  // leave the nanosecond range.
  const int64_t n = t.time_since_epoch().count();
  int64_t secs = n / 1'000'000'000;
  int64_t rem = n % 1'000'000'000;
  // Division truncates toward zero, so instants before the epoch need this step: n = -1 gives 0
  // and -1, corrected to second -1 and fraction 999'999'999.
  if (rem < 0) secs -= 1, rem += 1'000'000'000;
  int64_t day_count = secs / 86400;
  int64_t secs_of_day = secs % 86400;
  if (secs_of_day < 0) day_count -= 1, secs_of_day += 86400;
  const std::chrono::year_month_day ymd{std::chrono::sys_days(days(day_count))};
  const auto frac = static_cast<uint64_t>(rem);

  int width = 0;
  uint64_t frac_digits = 0;
  switch (digits) {
    case FracDigits::Auto:
      // The coarsest unit is tried first: 120'000'000 ns becomes 120 with width 3, written ".120".
      if (frac == 0) width = 0;
      else if (frac % 1'000'000 == 0) width = 3, frac_digits = frac / 1'000'000;
      else if (frac % 1'000 == 0) width = 6, frac_digits = frac / 1'000;
      else width = 9, frac_digits = frac;
      break;
    case FracDigits::Secs: break;
    case FracDigits::Millis: width = 3, frac_digits = frac / 1'000'000; break;
    case FracDigits::Micros: width = 6, frac_digits = frac / 1'000; break;
    case FracDigits::Nanos: width = 9, frac_digits = frac; break;
  }

  // UtcTime spans years 1677..2262, so the year always has four digits.
  char buf[40];
  put_digits(buf, static_cast<uint64_t>(static_cast<int>(ymd.year())), 4);
  buf[4] = '-';
  put_digits(buf + 5, static_cast<unsigned>(ymd.month()), 2);
  buf[7] = '-';
  put_digits(buf + 8, static_cast<unsigned>(ymd.day()), 2);
  buf[10] = 'T';
  put_digits(buf + 11, static_cast<uint64_t>(secs_of_day / 3600), 2);
  buf[13] = ':';
  put_digits(buf + 14, static_cast<uint64_t>(secs_of_day / 60 % 60), 2);
  buf[16] = ':';
  put_digits(buf + 17, static_cast<uint64_t>(secs_of_day % 60), 2);
  // The date and time take 19 characters; a point and nine digits bring the most to 29, within
  // buf.
  size_t len = 19;
  if (width > 0) {
    buf[len++] = '.';
    put_digits(buf + len, frac_digits, width);
    len += width;
  }
  std::string out(buf, len);
  out += use_z ? "Z" : "+00:00";
  return out;
}

std::optional<UtcTime> try_parse_rfc3339(std::string_view s) {
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_fixed(s, pos, 4, year) || !expect(s, pos, '-') || !read_fixed(s, pos, 2, month) ||
      !expect(s, pos, '-') || !read_fixed(s, pos, 2, day))
    return std::nullopt;
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) return std::nullopt;
  ++pos;
  if (!read_fixed(s, pos, 2, hour) || !expect(s, pos, ':') || !read_fixed(s, pos, 2, minute) ||
      !expect(s, pos, ':') || !read_fixed(s, pos, 2, second))
    return std::nullopt;
  // Second 60 is refused, so a leap second does not parse.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;

  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but not added, which keeps frac below one second.
      if (n < 9) frac = frac * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".25" leaves 25 with n = 2, and seven more factors
    // of ten give 250'000'000.
    for (; n < 9; ++n) frac *= 10;
  }

  int offset_secs = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool negative = s[pos] == '-';
    ++pos;
    int oh = 0, om = 0;
    if (!read_fixed(s, pos, 2, oh) || !expect(s, pos, ':') || !read_fixed(s, pos, 2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    // Local time minus its offset is UTC, so this is subtracted below: 12:00 at "+02:00" gives
    // 7200 and becomes 10:00.
    offset_secs = (oh * 60 + om) * 60 * (negative ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // Must come before the sys_days conversion, which would roll February 30 over into March.
  if (!ymd.ok()) return std::nullopt;
  const int64_t day_count = std::chrono::sys_days(ymd).time_since_epoch().count();
  int64_t secs = day_count * 86400 + hour * 3600 + minute * 60 + second - offset_secs;
  // Before the epoch, borrow the fraction from the next second so that the earliest
  // instants do not overflow on the way.
  if (secs < 0 && frac > 0) {
    // The earliest instant has secs -9'223'372'037, whose product with 10^9 does not fit in 64
    // bits; one second more does, and the negative fraction makes up the difference.
    secs += 1;
    frac -= 1'000'000'000;
  }
  int64_t ns;
  // Four-digit years reach far beyond what 64-bit nanoseconds hold, so a valid date such as
  // 3000-01-01 ends here.
  if (__builtin_mul_overflow(secs, int64_t{1'000'000'000}, &ns) || __builtin_add_overflow(ns, frac, &ns))
    return std::nullopt;
  return UtcTime(nanoseconds(ns));
}

UtcTime parse_rfc3339(std::string_view text) {
  if (auto t = try_parse_rfc3339(text)) return *t;
  throw IoError(IoErrorKind::InvalidData, fmt::format("invalid RFC 3339 date-time {}", debug(text)));
}

}  // namespace vorn
