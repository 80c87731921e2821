#include "pgraph/myers_diff.h"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "base/error.h"

namespace vorn::pgraph {

namespace {

// Divide and conquer over middle snakes (Myers 1986, section 4b). Each call trims the
// common prefix and suffix, finds a snake on a shortest path through the middle, and
// recurses on the two sides; the edit count roughly halves at each level, so the depth is
// logarithmic in it. The two diagonal arrays are shared by all calls: a call has finished
// with them before it recurses.
class MiddleSnakeDiff {
 public:
  MiddleSnakeDiff(std::span<const uint32_t> a, std::span<const uint32_t> b, uint32_t max_edits)
      : a_(a), b_(b), removed_(a.size(), 0), added_(b.size(), 0), max_d_((int64_t{max_edits} + 1) / 2) {}

  void run() {
    int64_t a_lo = 0, a_hi = static_cast<int64_t>(a_.size());
    int64_t b_lo = 0, b_hi = static_cast<int64_t>(b_.size());
    trim(a_lo, a_hi, b_lo, b_hi);
    // The edits are at least the difference of the lengths.
    const int64_t diff = (a_hi - a_lo) - (b_hi - b_lo);
    if (2 * max_d_ < (diff < 0 ? -diff : diff)) {
      give_up(a_lo, a_hi, b_lo, b_hi);
      return;
    }
    solve(a_lo, a_hi, b_lo, b_hi);
    if (gave_up_) give_up(a_lo, a_hi, b_lo, b_hi);
  }

  TokenDiff hunks() const {
    TokenDiff out;
    const size_t n = a_.size();
    const size_t m = b_.size();
    size_t i = 0;
    size_t j = 0;
    while (i < n || j < m) {
      if (i < n && j < m && removed_[i] == 0 && added_[j] == 0) {
        ++i;
        ++j;
        continue;
      }
      DiffHunk h;
      h.before.start = static_cast<uint32_t>(i);
      h.after.start = static_cast<uint32_t>(j);
      while (i < n && removed_[i] != 0) ++i;
      while (j < m && added_[j] != 0) ++j;
      h.before.end = static_cast<uint32_t>(i);
      h.after.end = static_cast<uint32_t>(j);
      out.removals += h.before.len();
      out.additions += h.after.len();
      out.hunks.push_back(h);
    }
    return out;
  }

 private:
  struct Snake {
    int64_t x0, y0, x1, y1;  // absolute positions: the snake runs from (x0, y0) to (x1, y1)
  };

  void trim(int64_t& a_lo, int64_t& a_hi, int64_t& b_lo, int64_t& b_hi) const {
    while (a_lo < a_hi && b_lo < b_hi && a_[a_lo] == b_[b_lo]) {
      ++a_lo;
      ++b_lo;
    }
    while (a_lo < a_hi && b_lo < b_hi && a_[a_hi - 1] == b_[b_hi - 1]) {
      --a_hi;
      --b_hi;
    }
  }

  // Beyond the edit limit: everything between the common prefix and suffix was removed and
  // everything there in the new sequence added.
  void give_up(int64_t a_lo, int64_t a_hi, int64_t b_lo, int64_t b_hi) {
    for (int64_t i = a_lo; i < a_hi; ++i) removed_[i] = 1;
    for (int64_t j = b_lo; j < b_hi; ++j) added_[j] = 1;
  }

  void solve(int64_t a_lo, int64_t a_hi, int64_t b_lo, int64_t b_hi) {
    if (gave_up_) return;
    trim(a_lo, a_hi, b_lo, b_hi);
    if (a_lo == a_hi) {
      for (int64_t j = b_lo; j < b_hi; ++j) added_[j] = 1;
      return;
    }
    if (b_lo == b_hi) {
      for (int64_t i = a_lo; i < a_hi; ++i) removed_[i] = 1;
      return;
    }
    // Both sides are non-empty and differ at both ends, so at least two edits remain and
    // each side of the snake holds fewer edits than the whole.
    const std::optional<Snake> s = middle_snake(a_lo, a_hi, b_lo, b_hi);
    if (!s) {
      gave_up_ = true;
      return;
    }
    solve(a_lo, s->x0, b_lo, s->y0);
    solve(s->x1, a_hi, s->y1, b_hi);
  }

  // vf[off + k]: furthest x reached forward on diagonal k = x - y (relative to the lows);
  // vb[off + k]: furthest distance reached backward from the highs on diagonal k of the
  // reversed sequences. Forward diagonal k and backward diagonal delta - k are the same line.
  // None when the searches would have to go past the edit limit (each covers half of it).
  std::optional<Snake> middle_snake(int64_t a_lo, int64_t a_hi, int64_t b_lo, int64_t b_hi) {
    const int64_t n = a_hi - a_lo;
    const int64_t m = b_hi - b_lo;
    const int64_t delta = n - m;
    const bool odd = (delta & 1) != 0;
    const int64_t dmax = std::min((n + m + 1) / 2, max_d_ + 1);
    const int64_t off = dmax + 1;
    // Sized by the first (largest) call; identical sequences never get here.
    if (vf_.size() < static_cast<size_t>(2 * dmax + 3)) {
      vf_.resize(2 * dmax + 3);
      vb_.resize(2 * dmax + 3);
    }
    int64_t* vf = vf_.data();
    int64_t* vb = vb_.data();
    vf[off + 1] = 0;
    vb[off + 1] = 0;
    for (int64_t d = 0; d <= dmax; ++d) {
      if (d > max_d_) return std::nullopt;
      for (int64_t k = -d; k <= d; k += 2) {
        int64_t x = (k == -d || (k != d && vf[off + k - 1] < vf[off + k + 1])) ? vf[off + k + 1] : vf[off + k - 1] + 1;
        int64_t y = x - k;
        const int64_t x0 = x;
        const int64_t y0 = y;
        while (x < n && y < m && a_[a_lo + x] == b_[b_lo + y]) {
          ++x;
          ++y;
        }
        vf[off + k] = x;
        if (odd) {
          const int64_t kb = delta - k;
          if (kb >= -(d - 1) && kb <= d - 1 && x + vb[off + kb] >= n) {
            return Snake{a_lo + x0, b_lo + y0, a_lo + x, b_lo + y};
          }
        }
      }
      for (int64_t k = -d; k <= d; k += 2) {
        int64_t x = (k == -d || (k != d && vb[off + k - 1] < vb[off + k + 1])) ? vb[off + k + 1] : vb[off + k - 1] + 1;
        int64_t y = x - k;
        const int64_t x0 = x;
        const int64_t y0 = y;
        while (x < n && y < m && a_[a_hi - 1 - x] == b_[b_hi - 1 - y]) {
          ++x;
          ++y;
        }
        vb[off + k] = x;
        if (!odd) {
          const int64_t kf = delta - k;
          if (kf >= -d && kf <= d && x + vf[off + kf] >= n) {
            return Snake{a_hi - x, b_hi - y, a_hi - x0, b_hi - y0};
          }
        }
      }
    }
    // The two searches meet by step ceil((n + m) / 2).
    fatal("myers diff: searches did not meet");
  }

  std::span<const uint32_t> a_;
  std::span<const uint32_t> b_;
  std::vector<uint8_t> removed_;
  std::vector<uint8_t> added_;
  std::vector<int64_t> vf_;
  std::vector<int64_t> vb_;
  int64_t max_d_;
  bool gave_up_ = false;
};

}  // namespace

TokenDiff myers_diff(std::span<const uint32_t> before, std::span<const uint32_t> after, uint32_t max_edits) {
  MiddleSnakeDiff diff(before, after, max_edits);
  diff.run();
  return diff.hunks();
}

}  // namespace vorn::pgraph
