/*
 * Turns counts, durations and raw text into display strings. write_savings appends to the caller's
 * string and builds on percent, seconds_of and fmt_duration, while the text helpers work on UTF-8
 * scalar values so that no character is split. Nothing is kept between calls except the case-table
 * locale that unicode_lower creates once.
 */
#include "run/formatters.h"

#include <clocale>
#include <cmath>
#include <cwctype>
#include <fmt/format.h>

#include "base/utf8.h"

namespace vorn::run {

namespace {

constexpr size_t kMaxLineChars = 200;

// round(part / whole × 100), halves away from zero; negative or NaN gives 0.
uint64_t percent(double part, double whole) {
  double r = std::round(part / whole * 100.0);
  // Written as a negation because NaN fails every comparison: 0 / 0 ends here as well as negative
  // results.
  if (!(r > 0)) return 0;
  // Caps just below 2^64 (about 1.845e19), since converting a double outside the target's range is
  // undefined. A positive part over zero is infinite and ends here.
  if (r >= 1.8e19) return UINT64_MAX;
  return static_cast<uint64_t>(r);
}

double seconds_of(std::chrono::nanoseconds d) {
  // Whole seconds and the rest are converted apart: 1.5 s becomes 1 + 500000000 / 1e9.
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(s.count()) + static_cast<double>((d - s).count()) / 1e9;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// From an hour on the seconds are dropped, not rounded: 3725 gives "1h 2m".
std::string fmt_duration(uint64_t s) {
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m {}s", s / 60, s % 60);
  return fmt::format("{}h {}m", s / 3600, (s % 3600) / 60);
}

std::string fmt_count(uint64_t n, std::string_view word) {
  return n == 1 ? fmt::format("{} {}", n, word) : fmt::format("{} {}s", n, word);
}

void write_savings(std::string& out, std::string_view prefix, uint64_t skipped, uint64_t total,
                   std::chrono::nanoseconds saved, std::chrono::nanoseconds total_time) {
  if (skipped == 0) return;
  if (!out.empty()) out += " \u00B7 ";
  uint64_t p = 0;
  if (total != 0) {
    // 1 of 1000 rounds to 0 and is shown as 1; 999 of 1000 rounds to 100 and is shown as 99.
    p = percent(static_cast<double>(skipped), static_cast<double>(total));
    if (p == 0) p = 1;
    else if (p == 100 && total > skipped) p = 99;
  }
  double t = seconds_of(total_time), sv = seconds_of(saved);
  uint64_t q = 0;
  if (t > 0) {
    q = percent(sv, t);
    if (sv > 0 && q == 0) q = 1;
    else if (q == 100 && t > sv) q = 99;
  }
  // A negative saving is shown as 0s, because the cast to unsigned below would turn it into a huge
  // number.
  auto saved_s = saved.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(saved).count();
  out += fmt::format("{} {}% of tests, {}% of compute time (~{})", prefix, p, q,
                     fmt_duration(static_cast<uint64_t>(saved_s)));
}

std::string cut_line(std::string_view text) {
  std::string s = utf8_lossy(text);
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Continuation bytes are not counted, so the cut below can only fall on the first byte of a
    // character.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // Reached at the start of the 201st scalar value; a text of exactly 200 is returned whole.
    if (chars == kMaxLineChars) {
      s.resize(i);
      s += "\u2026 (cut)";
      return s;
    }
    ++chars;
  }
  return s;
}

std::string_view first_line(std::string_view text) {
  auto nl = text.find('\n');
  // Without a line feed the text is returned as it is, a trailing carriage return included.
  if (nl == std::string_view::npos) return text;
  auto line = text.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view trim_end_unicode(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    // Steps back over at most three continuation bytes to the start of the last scalar value.
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    char32_t cp = 0;
    auto lead = static_cast<unsigned char>(text[start]);
    size_t len = end - start;
    // The lead byte must agree with the length found, otherwise trimming stops there. For E3 80 80
    // the lead gives 3, and two shifts by six bits make it U+3000, a space.
    if (len == 1) cp = lead;
    else if (len == 2 && (lead & 0xE0) == 0xC0) cp = lead & 0x1F;
    else if (len == 3 && (lead & 0xF0) == 0xE0) cp = lead & 0x0F;
    else if (len == 4 && (lead & 0xF8) == 0xF0) cp = lead & 0x07;
    else break;
    for (size_t i = start + 1; i < end; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    if (!is_unicode_space(cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string unicode_lower(std::string_view text) {
  // The C.UTF-8 locale's case table, independent of the process's locale.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::string out;
  out.reserve(text.size());
  std::span<const uint8_t> rest{reinterpret_cast<const uint8_t*>(text.data()), text.size()};
  while (!rest.empty()) {
    auto step = utf8_next(rest);
    rest = rest.subspan(step.len);
    char32_t cp = step.cp;
    // ASCII needs no locale. If the locale could not be created, other characters pass through
    // unchanged.
    if (cp < 0x80) cp = (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    else if (utf8) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
    utf8_append(out, cp);
  }
  return out;
}

}  // namespace vorn::run
