/*
 * Reads a timestamp by walking the format and the text side by side and turns the result into a
 * UTC instant. parse_timestamp goes through the format one field at a time and lets a Scan consume
 * the matching piece of text; the first mismatch ends the parse. Only when both are used up are
 * the ranges, the date and the zone applied.
 */
#include "log_parse/timestamp.h"

#include <array>
#include <chrono>

namespace vorn::log_parse {
namespace {

// A cursor over the text. A failed read may already have moved it, so the caller has to give up on
// the whole text after a failure.
class Scan {
 public:
  explicit Scan(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  bool lit(char c) {
    if (i_ < s_.size() && s_[i_] == c) return ++i_, true;
    return false;
  }
  void spaces() {
    while (i_ < s_.size() && s_[i_] == ' ') ++i_;
  }
  // min..max decimal digits.
  bool digits(int min, int max, int64_t& out) {
    // Takes as many digits as it can up to max. out is set even when there are too few, so the
    // return value must be looked at first.
    int n = 0;
    int64_t v = 0;
    while (n < max && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') v = v * 10 + (s_[i_++] - '0'), ++n;
    out = v;
    return n >= min;
  }
  // Nanoseconds of a fraction of `min`..unbounded digits (exact count when exact is set).
  bool fraction(int exact, int64_t& nanos) {
    int n = 0;
    int64_t v = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      // Digits after the ninth are consumed but not counted, which also keeps v from overflowing.
      if (n < 9) v = v * 10 + (s_[i_] - '0');
      ++i_, ++n;
      // Stops at the exact count and leaves a further digit in the text, where the next format
      // character or the final done() refuses it.
      if (exact && n == exact) break;
    }
    if (n == 0 || (exact && n != exact)) return false;
    // Scales to nanoseconds: "5" becomes 500000000 and "123" becomes 123000000.
    for (int k = n; k < 9; ++k) v *= 10;
    nanos = v;
    return true;
  }
  bool month_abbrev(int64_t& out) {
    static constexpr std::array<std::string_view, 12> kNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                                "jul", "aug", "sep", "oct", "nov", "dec"};
    if (s_.size() - i_ < 3) return false;
    char lower[3];
    for (int k = 0; k < 3; ++k) {
      char c = s_[i_ + k];
      lower[k] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    for (size_t m = 0; m < kNames.size(); ++m)
      if (std::string_view(lower, 3) == kNames[m]) {
        out = static_cast<int64_t>(m) + 1;
        i_ += 3;
        return true;
      }
    return false;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::optional<UtcTime> parse_timestamp(std::string_view text, std::string_view format, int32_t offset_secs) {
  Scan in(text);
  // -1 marks a date part that was not read and is refused at the end; a missing time part counts
  // as zero.
  int64_t year = -1, month = -1, day = -1, hour = 0, minute = 0, second = 0, nanos = 0;
  std::optional<int64_t> zone;
  for (size_t f = 0; f < format.size(); ++f) {
    char c = format[f];
    if (c == ' ') {
      // Also accepts no space at all.
      in.spaces();
      continue;
    }
    if (c != '%') {
      if (!in.lit(c)) return std::nullopt;
      continue;
    }
    std::string_view spec = format.substr(f + 1);
    bool ok = true;
    if (spec.starts_with(".3f")) {
      // f moves on whether or not the read worked. It lands on the field's last character, and the
      // loop's own step passes it.
      ok = in.lit('.') && in.fraction(3, nanos), f += 3;
    } else if (spec.starts_with(".f")) {
      ok = in.lit('.') && in.fraction(0, nanos), f += 2;
    } else if (spec.starts_with(":z")) {
      int64_t hh = 0, mm = 0;
      int sign = in.lit('+') ? 1 : (in.lit('-') ? -1 : 0);
      ok = sign != 0 && in.digits(2, 2, hh) && in.lit(':') && in.digits(2, 2, mm) && hh < 24 && mm < 60;
      // "-01:30" gives -(3600 + 1800) = -5400.
      zone = sign * (hh * 3600 + mm * 60);
      f += 2;
    } else if (!spec.empty()) {
      switch (spec[0]) {
        case 'Y': ok = in.digits(4, 4, year); break;
        case 'm': ok = in.digits(1, 2, month); break;
        case 'd': ok = in.digits(1, 2, day); break;
        case 'b': ok = in.month_abbrev(month); break;
        case 'H': ok = in.digits(1, 2, hour); break;
        case 'M': ok = in.digits(1, 2, minute); break;
        case 'S': ok = in.digits(1, 2, second); break;
        default: return std::nullopt;
      }
      f += 1;
    } else {
      return std::nullopt;
    }
    if (!ok) return std::nullopt;
  }
  if (!in.done() || year < 0 || month < 1 || day < 1 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(year)),
                                  std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  // Catches days the month does not have, such as 30 February, which the simple bounds above let
  // through.
  if (!ymd.ok()) return std::nullopt;
  int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  // East of UTC is positive and therefore subtracted: 10:00 at offset 3600 is 09:00 UTC.
  int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - zone.value_or(offset_secs);
  // UtcTime spans about ±292 years around 1970.
  constexpr int64_t kLimit = 9'223'372'035;
  // The limit leaves room for the fraction, so the multiplication and the added nanoseconds stay
  // within 64 bits.
  if (secs < -kLimit || secs > kLimit) return std::nullopt;
  return UtcTime(std::chrono::nanoseconds(secs * 1'000'000'000 + nanos));
}

}  // namespace vorn::log_parse
