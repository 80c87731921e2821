/*
 * Builds coloured bars as strings of terminal escape codes and block glyphs, with no state kept
 * between calls. Both bar renderers work out how many cells each colour gets, draw a partly filled
 * cell with one of the eighth blocks, and hand each run of one colour to append_painted. Since
 * empty runs add nothing there, the renderers can pass zero-length pieces freely.
 */
#include "scheduler/progress.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "base/u128.h"

namespace vorn::scheduler {

namespace {

// Left blocks by eighths; index 0 is a blank cell.
constexpr std::array<std::string_view, 9> kEighths = {" ", "▏", "▎", "▍", "▌", "▋", "▊", "▉", "█"};

std::string repeat(std::string_view s, uint64_t n) {
  std::string out;
  // The size is in bytes, and a block glyph takes several bytes for one cell.
  out.reserve(s.size() * n);
  for (uint64_t i = 0; i < n; ++i) out += s;
  return out;
}

// Rounds to the nearest eighth, so 0.5 gives index 4 and anything below a sixteenth gives the
// blank cell.
size_t eighth_index(double frac) {
  return static_cast<size_t>(std::clamp(std::round(frac * 8.0), 0.0, 8.0));
}

}  // namespace

void append_painted(std::string& out, std::string_view text, std::optional<int> fg, std::optional<int> bg) {
  if (text.empty()) return;
  out += "\x1b[";
  if (bg) out += fmt::format("{}", *bg);
  if (bg && fg) out += ';';
  if (fg) out += fmt::format("{}", *fg);
  out += 'm';
  out += text;
  out += "\x1b[0m";
}

std::string painted(std::string_view text, std::optional<int> fg, std::optional<int> bg) {
  std::string out;
  append_painted(out, text, fg, bg);
  return out;
}

// With 3 passed, 1 failed, 4 remaining and 20 cells, passed reaches 7.5: seven full cells and a
// half one with red behind it. Failed ends at 10, which adds two red cells, and ten blanks
// complete the width.
std::string render_progress_bar(uint64_t a, uint64_t b, uint64_t c, uint64_t w) {
  std::string out;
  const double total = static_cast<double>(a) + static_cast<double>(b) + static_cast<double>(c);
  if (total == 0) {
    append_painted(out, repeat("░", w), sgr::kBrightBlack);
    return out;
  }
  const double x = static_cast<double>(a) / total * static_cast<double>(w);
  const auto n = std::min(static_cast<uint64_t>(x), w);
  append_painted(out, repeat("█", n), sgr::kBrightGreen, sgr::kBgBrightBlack);
  uint64_t p = n;
  if (x - static_cast<double>(n) > 0 && p < w) {
    append_painted(out, kEighths[eighth_index(x - static_cast<double>(n))], sgr::kBrightGreen,
                   b != 0 ? sgr::kBgBrightRed : sgr::kBgBrightBlack);
    p = n + 1;
  }
  // The float sum can pass w by an ulp when nothing remains: the segment stops at w cells.
  const double y = x + static_cast<double>(b) / total * static_cast<double>(w);
  // This is negative when the failed part ends inside the shared cell, and is then taken as 0
  // before the unsigned conversion.
  const double from_p = y - static_cast<double>(p);
  const uint64_t m = std::min(from_p > 0 ? static_cast<uint64_t>(from_p) : 0, w - p);
  std::string failed = repeat("█", m);
  p += m;
  if (y - static_cast<double>(p) > 0 && p < w) {
    failed += kEighths[eighth_index(y - static_cast<double>(p))];
    p += 1;
  }
  append_painted(out, failed, sgr::kBrightRed, sgr::kBgBrightBlack);
  if (p < w) append_painted(out, repeat(" ", w - p), std::nullopt, sgr::kBgBrightBlack);
  return out;
}

std::string render_savings_bar(uint64_t a, uint64_t b, uint64_t w) {
  std::string out;
  if (b == 0 || w == 0 || a == 0) {
    append_painted(out, repeat(" ", w), std::nullopt, sgr::kBgBrightBlack);
    return out;
  }
  a = std::min(a, b);
  // The 128-bit product keeps large totals from overflowing. Saving 1 of 3 over 10 cells gives 80
  // / 3 = 26 eighths: three full cells, a two-eighths cell and six blanks.
  const auto eighths = static_cast<u128>(8) * w;
  const auto scaled = eighths * a / b;
  const uint64_t e = std::max<uint64_t>(1, static_cast<uint64_t>(std::min(eighths, scaled)));
  const uint64_t f = e / 8, r = e % 8;
  if (e >= 8) append_painted(out, repeat("█", f), sgr::kGreen, sgr::kBgGreen);
  if (r != 0) {
    append_painted(out, kEighths[r], sgr::kGreen, sgr::kBgBrightBlack);
    if (f + 1 < w) append_painted(out, repeat(" ", w - f - 1), std::nullopt, sgr::kBgBrightBlack);
  } else if (f < w) {
    append_painted(out, repeat(" ", w - f), std::nullopt, sgr::kBgBrightBlack);
  }
  return out;
}

}  // namespace vorn::scheduler
