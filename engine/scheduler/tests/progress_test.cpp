// The coloured bars: exact bytes for the documented cases and the cell count for every input.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "scheduler/progress.h"

namespace vorn::scheduler {
namespace {

// Visible cells: code points outside the colour sequences.
size_t cells(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\x1b') {
      i = s.find('m', i);
      if (i == std::string_view::npos) return n;
      ++i;
      continue;
    }
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++n;
    ++i;
  }
  return n;
}

std::string rep(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ProgressBar, Bytes) {
  struct Case {
    uint64_t a, b, c, w;
    std::string want;
  };
  const Case cases[] = {
      {0, 0, 0, 20, "\x1b[90m" + rep("░", 20) + "\x1b[0m"},
      // x ≈ 6.67: six green cells, five eighths on bright black, no red, 13 blanks.
      {1, 0, 2, 20,
       "\x1b[100;92m" + rep("█", 6) + "\x1b[0m\x1b[100;92m▋\x1b[0m\x1b[100m" + rep(" ", 13) + "\x1b[0m"},
      // One green cell, a half block on red, then one full red cell, no blanks.
      {1, 1, 0, 3, "\x1b[100;92m█\x1b[0m\x1b[101;92m▌\x1b[0m\x1b[100;91m█\x1b[0m"},
      // y sums to 3.0000000000000004: the bar still ends at three cells.
      {1, 4, 0, 3, "\x1b[101;92m▋\x1b[0m\x1b[100;91m██\x1b[0m"},
      {5, 0, 0, 4, "\x1b[100;92m" + rep("█", 4) + "\x1b[0m"},
      {0, 0, 7, 2, "\x1b[100m  \x1b[0m"},
      {3, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {} w={}", c.a, c.b, c.c, c.w));
    EXPECT_EQ(render_progress_bar(c.a, c.b, c.c, c.w), c.want);
  }
}

TEST(SavingsBar, Bytes) {
  struct Case {
    uint64_t a, b, w;
    std::string want;
  };
  const Case cases[] = {
      {1, 1000, 30, "\x1b[100;32m▏\x1b[0m\x1b[100m" + rep(" ", 29) + "\x1b[0m"},
      {1000, 1000, 30, "\x1b[42;32m" + rep("█", 30) + "\x1b[0m"},
      {2000, 1000, 30, "\x1b[42;32m" + rep("█", 30) + "\x1b[0m"},
      {0, 1000, 3, "\x1b[100m   \x1b[0m"},
      {5, 0, 2, "\x1b[100m  \x1b[0m"},
      {1, 2, 3, "\x1b[42;32m█\x1b[0m\x1b[100;32m▌\x1b[0m\x1b[100m \x1b[0m"},
      {UINT64_MAX - 1, UINT64_MAX, 4, "\x1b[42;32m███\x1b[0m\x1b[100;32m▉\x1b[0m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} of {} w={}", c.a, c.b, c.w));
    EXPECT_EQ(render_savings_bar(c.a, c.b, c.w), c.want);
  }
}

// Arithmetic only: the sanitizer trees, where a render costs twenty times as much, take the
// small counts whole and every third of the large ones.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint64_t kSweepStride = 3;
#else
constexpr uint64_t kSweepStride = 1;
#endif

TEST(Bars, AlwaysWidthCells) {
  for (uint64_t w : {1, 3, 7, 20, 33, 40})
    for (uint64_t a = 0; a <= 1000; a += (a < 40 ? 1 : 37 * kSweepStride))
      for (uint64_t b = 0; b <= 1000; b += (b < 40 ? 1 : 41 * kSweepStride))
        for (uint64_t c = 0; c <= 1000; c += (c < 20 ? 1 : 53 * kSweepStride)) {
          const std::string bar = render_progress_bar(a, b, c, w);
          ASSERT_EQ(cells(bar), w) << a << " " << b << " " << c << " w=" << w;
        }
  // Nothing remaining is where the float sum overshoots.
  for (uint64_t a = 0; a <= 300; ++a)
    for (uint64_t b = 0; b <= 300; ++b) ASSERT_EQ(cells(render_progress_bar(a, b, 0, 20)), 20u) << a << " " << b;
  for (uint64_t w = 0; w <= 40; ++w)
    for (uint64_t a = 0; a <= 1000; a += 7)
      for (uint64_t b = 0; b <= 1000; b += 13 * kSweepStride)
        ASSERT_EQ(cells(render_savings_bar(a, b, w)), w) << a << " " << b;
}

}  // namespace
}  // namespace vorn::scheduler
