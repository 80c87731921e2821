/*
 * Writes strings, characters and durations as message text, and reads durations back from words.
 * The string and character forms share one rule for which characters become escapes. Both duration
 * writers first split the value into an unsigned magnitude and print the sign themselves. The
 * parser works in integers throughout and gives up on the first overflow or unknown unit.
 */
#include "base/fmt_util.h"

#include "base/utf8.h"

namespace vorn {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_unicode_escape(std::string& out, char32_t cp) {
  fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<uint32_t>(cp));
}

// Control characters (C0, DEL and C1) are the ones written as escapes; every other scalar
// value is written as itself.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Appends `whole` and, when `frac` is not zero, "." and its `width` digits without
// trailing zeros.
void append_decimal(std::string& out, uint64_t whole, uint64_t frac, int width, std::string_view unit) {
  fmt::format_to(std::back_inserter(out), "{}", whole);
  if (frac != 0) {
    // Nine digits is the widest fraction used here, nanoseconds within a second; `width` must not
    // exceed it.
    char digits[9];
    // Filled from the right so that leading zeros survive: frac 50 with width 3 becomes "050",
    // then "05" once the trailing zero is cut.
    for (int i = width - 1; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    // The cut below needs no lower bound, because a non-zero `frac` smaller than 10^width leaves
    // at least one digit that isn't '0'.
    int len = width;
    while (digits[len - 1] == '0') --len;
    out += '.';
    out.append(digits, static_cast<size_t>(len));
  }
  out += unit;
}

// |d| as whole seconds and nanoseconds (INT64_MIN included).
std::pair<uint64_t, uint64_t> magnitude(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  // Negating in unsigned arithmetic is defined for INT64_MIN too, where -n would overflow.
  const uint64_t m = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  return {m / 1'000'000'000, m % 1'000'000'000};
}

struct Unit {
  std::string_view name;
  uint64_t nanos;
};

constexpr uint64_t kSec = 1'000'000'000;
// Names are matched exactly and case counts: "m" is a minute, "M" a month. A month is 30.44 days
// and a year 365.25 days. No entry may have 0 nanos, since the parser takes 0 to mean an unknown
// unit.
constexpr Unit kUnits[] = {
    {"ns", 1}, {"nsec", 1}, {"nanos", 1},
    {"us", 1'000}, {"usec", 1'000},
    {"ms", 1'000'000}, {"msec", 1'000'000}, {"millis", 1'000'000},
    {"s", kSec}, {"sec", kSec}, {"secs", kSec}, {"second", kSec}, {"seconds", kSec},
    {"m", 60 * kSec}, {"min", 60 * kSec}, {"mins", 60 * kSec}, {"minute", 60 * kSec}, {"minutes", 60 * kSec},
    {"h", 3600 * kSec}, {"hr", 3600 * kSec}, {"hrs", 3600 * kSec}, {"hour", 3600 * kSec}, {"hours", 3600 * kSec},
    {"d", 86400 * kSec}, {"day", 86400 * kSec}, {"days", 86400 * kSec},
    {"w", 7 * 86400 * kSec}, {"week", 7 * 86400 * kSec}, {"weeks", 7 * 86400 * kSec},
    {"M", 2'630'016 * kSec}, {"month", 2'630'016 * kSec}, {"months", 2'630'016 * kSec},
    {"y", 31'557'600 * kSec}, {"year", 31'557'600 * kSec}, {"years", 31'557'600 * kSec},
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

void append_debug_str(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const uint8_t c = *p;
    // Fast path for printable ASCII, which needs neither an escape nor decoding.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
      ++p;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; ++p; continue;
      case '\\': out += "\\\\"; ++p; continue;
      case '\t': out += "\\t"; ++p; continue;
      case '\r': out += "\\r"; ++p; continue;
      case '\n': out += "\\n"; ++p; continue;
      case '\0': out += "\\0"; ++p; continue;
      default: break;
    }
    // Only control bytes without a short escape, DEL and bytes from 0x80 up get here. The loop
    // relies on `step.len` being at least 1 to move forward.
    const Utf8Step step = utf8_next({p, static_cast<size_t>(end - p)});
    if (!step.valid) {
      // Each byte of the invalid sequence gets its own escape, so the original bytes can still be
      // read from the text.
      for (size_t i = 0; i < step.len; ++i) {
        out += "\\x";
        out += kHex[p[i] >> 4];
        out += kHex[p[i] & 15];
      }
    } else if (is_control(step.cp)) {
      append_unicode_escape(out, step.cp);
    } else {
      out.append(reinterpret_cast<const char*>(p), step.len);
    }
    p += step.len;
  }
  out += '"';
}

void append_debug_char(std::string& out, char c) {
  // Goes through uint8_t because char may be signed: byte 0xE9 must become U+00E9, not a huge
  // sign-extended value.
  const auto cp = static_cast<char32_t>(static_cast<uint8_t>(c));
  out += '\'';
  switch (cp) {
    case '\'': out += "\\'"; break;
    case '\\': out += "\\\\"; break;
    case '\t': out += "\\t"; break;
    case '\r': out += "\\r"; break;
    case '\n': out += "\\n"; break;
    case '\0': out += "\\0"; break;
    default:
      if (is_control(cp)) append_unicode_escape(out, cp);
      else utf8_append(out, cp);
  }
  out += '\'';
}

std::string format_duration_debug(std::chrono::nanoseconds d) {
  std::string out;
  if (d.count() < 0) out += '-';
  const auto [secs, nanos] = magnitude(d);
  // The remainder's width matches the unit: 1,500 ns splits into 1 and 500 with width 3, giving
  // "1.5µs". Zero falls through to the last branch as "0ns".
  if (secs > 0) append_decimal(out, secs, nanos, 9, "s");
  else if (nanos >= 1'000'000) append_decimal(out, nanos / 1'000'000, nanos % 1'000'000, 6, "ms");
  else if (nanos >= 1'000) append_decimal(out, nanos / 1'000, nanos % 1'000, 3, "\u00b5s");
  else append_decimal(out, nanos, 0, 0, "ns");
  return out;
}

std::string format_duration_human(std::chrono::nanoseconds d) {
  // Every item would be skipped below, leaving an empty string.
  if (d.count() == 0) return "0s";
  std::string out;
  if (d.count() < 0) out += '-';
  const auto [secs, nanos] = magnitude(d);
  const uint64_t years = secs / 31'557'600;
  const uint64_t year_rest = secs % 31'557'600;
  // At most 11, because twelve of these months are slightly longer than a year.
  const uint64_t months = year_rest / 2'630'016;
  const uint64_t month_rest = year_rest % 2'630'016;
  const uint64_t day_count = month_rest / 86'400;
  const uint64_t day_secs = month_rest % 86'400;
  const struct {
    uint64_t value;
    std::string_view unit;
    bool plural;
  } items[] = {
      {years, "year", true},
      {months, "month", true},
      {day_count, "day", true},
      {day_secs / 3600, "h", false},
      {day_secs % 3600 / 60, "m", false},
      {day_secs % 60, "s", false},
      {nanos / 1'000'000, "ms", false},
      {nanos / 1'000 % 1'000, "us", false},
      {nanos % 1'000, "ns", false},
  };
  bool started = false;
  for (const auto& item : items) {
    if (item.value == 0) continue;
    if (started) out += ' ';
    started = true;
    fmt::format_to(std::back_inserter(out), "{}{}", item.value, item.unit);
    // Only the spelled-out units take a plural: 93,600 s gives "1day 2h", 180,000 s gives "2days
    // 2h".
    if (item.plural && item.value > 1) out += 's';
  }
  return out;
}

// Adds up number and unit pairs in whatever order they come; a repeated unit simply adds, so "1h
// 1h" is two hours. A sign or a decimal point is rejected.
std::optional<std::chrono::nanoseconds> parse_duration_human(std::string_view text) {
  size_t pos = 0;
  const size_t n = text.size();
  int64_t total = 0;
  bool any = false;
  while (true) {
    while (pos < n && is_blank(text[pos])) ++pos;
    if (pos == n) break;
    if (!is_digit(text[pos])) return std::nullopt;
    uint64_t value = 0;
    while (pos < n && is_digit(text[pos])) {
      if (__builtin_mul_overflow(value, uint64_t{10}, &value) ||
          __builtin_add_overflow(value, static_cast<uint64_t>(text[pos] - '0'), &value))
        return std::nullopt;
      ++pos;
    }
    while (pos < n && is_blank(text[pos])) ++pos;
    // Letters end at the next digit, so "1h30m" splits without a blank. A bare "10" leaves an
    // empty unit, which matches no name and is refused.
    const size_t unit_start = pos;
    while (pos < n && is_letter(text[pos])) ++pos;
    const std::string_view unit = text.substr(unit_start, pos - unit_start);
    uint64_t unit_nanos = 0;
    for (const auto& u : kUnits) {
      if (u.name == unit) {
        unit_nanos = u.nanos;
        break;
      }
    }
    if (unit_nanos == 0) return std::nullopt;
    uint64_t item;
    // The item must be known to fit int64_t before the cast, and the signed sum is then checked as
    // well. "292y" fits; "293y" is past the limit of nanoseconds.
    if (__builtin_mul_overflow(value, unit_nanos, &item) || item > static_cast<uint64_t>(INT64_MAX) ||
        __builtin_add_overflow(total, static_cast<int64_t>(item), &total))
      return std::nullopt;
    any = true;
  }
  // Tells empty or blank text, which is refused, from a real zero such as "0s".
  if (!any) return std::nullopt;
  return std::chrono::nanoseconds(total);
}

}  // namespace vorn
