/*
 * Checks myers_diff, which turns two token sequences into hunks of half-open ranges plus counts of
 * removed and added tokens. Where only one shortest script exists, the hunks are compared as text;
 * elsewhere check_properties replays them and compares the counts with a separately computed
 * longest common subsequence. The last test covers the edit limit, past which the result is a
 * single hunk and no longer the shortest script. The random inputs use fixed seeds, so a failure
 * repeats.
 */
#include "pgraph/myers_diff.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace vorn::pgraph {
namespace {

using Seq = std::vector<uint32_t>;

// Each hunk is followed by a space, the last one too, so the expected texts end in one. An empty
// range marks a pure insertion or removal, as in "[1,1)->[1,2) ".
std::string show(const TokenDiff& d) {
  std::string s;
  for (const DiffHunk& h : d.hunks) {
    s += fmt::format("[{},{})->[{},{}) ", h.before.start, h.before.end, h.after.start, h.after.end);
  }
  return s;
}

// Cases where exactly one shortest edit script exists, so the hunks are fixed.
TEST(MyersDiff, UnambiguousScripts) {
  struct Case {
    const char* label;
    Seq before, after;
    std::string hunks;
    uint32_t removals, additions;
  };
  const Case cases[] = {
      {"both empty", {}, {}, "", 0, 0},
      {"identical", {1, 2, 3}, {1, 2, 3}, "", 0, 0},
      {"all added", {}, {1, 2}, "[0,0)->[0,2) ", 0, 2},
      {"all removed", {1, 2}, {}, "[0,2)->[0,0) ", 2, 0},
      {"insert in the middle", {1, 2, 3}, {1, 9, 2, 3}, "[1,1)->[1,2) ", 0, 1},
      {"remove at the start", {1, 2, 3}, {2, 3}, "[0,1)->[0,0) ", 1, 0},
      {"remove at the end", {1, 2, 3}, {1, 2}, "[2,3)->[2,2) ", 1, 0},
      {"replace one", {1, 2, 3}, {1, 4, 3}, "[1,2)->[1,2) ", 1, 1},
      {"two replaced by three", {1, 2, 3, 4}, {1, 5, 6, 7, 4}, "[1,3)->[1,4) ", 2, 3},
      {"two separate hunks", {1, 2, 3, 4, 5}, {1, 9, 3, 4, 8}, "[1,2)->[1,2) [4,5)->[4,5) ", 2, 2},
      {"first moved to the end", {1, 2, 3}, {2, 3, 1}, "[0,1)->[0,0) [3,3)->[2,3) ", 1, 1},
      {"everything replaced", {1, 2}, {3, 4, 5}, "[0,2)->[0,3) ", 2, 3},
  };
  // In "first moved to the end" the tokens 2 and 3 are kept: 1 is removed at the front and added
  // again behind them, at position 3 of the old sequence and 2 of the new.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const TokenDiff d = myers_diff(c.before, c.after);
    EXPECT_EQ(show(d), c.hunks);
    EXPECT_EQ(d.removals, c.removals);
    EXPECT_EQ(d.additions, c.additions);
    EXPECT_EQ(d.has_changes(), c.removals + c.additions != 0);
  }
}

// Longest common subsequence by the usual table, keeping two rows: cur[j] is the length for the
// first i tokens of a and the first j of b. Column 0 stays 0. The swap leaves the finished row in
// prev, which is also the right answer, 0, when a is empty.
size_t lcs_length(const Seq& a, const Seq& b) {
  std::vector<size_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// Checks the shape of the hunks, that applying them to `a` gives `b` with every unchanged
// token equal on both sides, and that the script is as short as any.
void check_properties(const Seq& a, const Seq& b) {
  SCOPED_TRACE(fmt::format("a={} b={}", a, b));
  const TokenDiff d = myers_diff(a, b);
  Seq applied;
  // i and j are the next positions not yet accounted for in a and b. They advance together through
  // unchanged tokens and jump to the two ends of a hunk.
  uint32_t i = 0;
  uint32_t j = 0;
  uint32_t removals = 0;
  uint32_t additions = 0;
  for (size_t h = 0; h < d.hunks.size(); ++h) {
    const DiffHunk& hunk = d.hunks[h];
    ASSERT_TRUE(hunk.before.len() != 0 || hunk.after.len() != 0);
    ASSERT_LE(hunk.before.start, hunk.before.end);
    ASSERT_LE(hunk.after.start, hunk.after.end);
    // The run before the hunk is unchanged on both sides and at least one token long
    // between two hunks.
    ASSERT_GE(hunk.before.start, i);
    // The unchanged run must be equally long on both sides. If a hunk ends at 2 and 2 and the next
    // starts at 4 and 4, two tokens lie between them.
    ASSERT_EQ(hunk.before.start - i, hunk.after.start - j);
    if (h > 0) {
      ASSERT_GT(hunk.before.start, i);
    }
    for (; i < hunk.before.start; ++i, ++j) {
      ASSERT_EQ(a[i], b[j]);
      applied.push_back(a[i]);
    }
    // Added tokens come from b; the removed ones are passed over when i jumps to the end of the
    // hunk.
    for (uint32_t k = hunk.after.start; k < hunk.after.end; ++k) applied.push_back(b[k]);
    i = hunk.before.end;
    j = hunk.after.end;
    removals += hunk.before.len();
    additions += hunk.after.len();
  }
  // Equal remainders let the loop below test only i.
  ASSERT_EQ(a.size() - i, b.size() - j);
  for (; i < a.size(); ++i, ++j) {
    ASSERT_EQ(a[i], b[j]);
    applied.push_back(a[i]);
  }
  EXPECT_EQ(applied, b);
  EXPECT_EQ(removals, d.removals);
  EXPECT_EQ(additions, d.additions);
  const size_t lcs = lcs_length(a, b);
  // A shortest script keeps exactly as many tokens as the longest common subsequence. For {1, 2}
  // and {2, 1} that is one, leaving one removal and one addition.
  EXPECT_EQ(d.removals, a.size() - lcs);
  EXPECT_EQ(d.additions, b.size() - lcs);
}

TEST(MyersDiff, AmbiguousScriptsAreShortestAndApply) {
  check_properties({1, 2}, {2, 1});
  check_properties({1, 1, 1}, {1, 1});
  check_properties({1, 2, 1, 2}, {2, 1, 2, 1});
  check_properties({7, 7, 8, 7}, {8, 7, 7, 7, 8});
}

TEST(MyersDiff, RandomSequencesAreShortestAndApply) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 600; ++round) {
    // Two to six distinct tokens make repeats frequent, and with them inputs that have several
    // shortest scripts. Lengths start at 0, so empty sequences occur too.
    const uint32_t alphabet = 2 + rng() % 5;
    Seq a(rng() % 40);
    for (auto& t : a) t = rng() % alphabet;
    Seq b;
    if (round % 2 == 0) {
      b.resize(rng() % 40);
      for (auto& t : b) t = rng() % alphabet;
    } else {
      // A few edits of `a`, the usual shape of a changed module.
      b = a;
      const int edits = static_cast<int>(rng() % 5);
      for (int e = 0; e < edits; ++e) {
        // The position may equal the size, which is valid for an insertion at the end; erasing and
        // replacing skip it.
        const size_t at = b.empty() ? 0 : rng() % (b.size() + 1);
        switch (rng() % 3) {
          case 0: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), rng() % alphabet); break;
          case 1:
            if (at < b.size()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
            break;
          default:
            if (at < b.size()) b[at] = rng() % alphabet;
            break;
        }
      }
    }
    check_properties(a, b);
    // A failed ASSERT only leaves check_properties, so the loop has to stop itself at the first
    // bad pair.
    if (HasFatalFailure() || HasFailure()) return;
  }
}

TEST(MyersDiff, LongSequencesWithFewAndManyChanges) {
  std::mt19937 rng(7);
  Seq a(3000);
  for (auto& t : a) t = rng() % 1000;
  Seq few = a;
  // The erase and the insert cancel out in length, so index 2900 is again the same token as in a.
  // 5000 and 5001 lie outside the generated range of 0 to 999 and match nothing.
  few.erase(few.begin() + 1500);
  few.insert(few.begin() + 10, 5000);
  few[2900] = 5001;
  check_properties(a, few);
  // Two unrelated sequences over four tokens need many edits, and the result must still be the
  // shortest under the default limit.
  Seq many(2500);
  for (auto& t : many) t = rng() % 4;
  Seq other(2700);
  for (auto& t : other) t = rng() % 4;
  check_properties(many, other);
}

TEST(MyersDiff, PastTheEditLimitEverythingBetweenPrefixAndSuffixChanges) {
  struct Case {
    const char* label;
    Seq before, after;
    uint32_t max_edits;
    std::string hunks;
  };
  const Case cases[] = {
      // Six edits: three hunks within the limit, one past it (the limit counts in pairs).
      {"within", {1, 2, 3, 4, 5, 6, 7, 8}, {1, 9, 3, 4, 9, 6, 7, 9}, 6, "[1,2)->[1,2) [4,5)->[4,5) [7,8)->[7,8) "},
      {"past", {1, 2, 3, 4, 5, 6, 7, 8}, {1, 9, 3, 4, 9, 6, 7, 9}, 4, "[1,8)->[1,8) "},
      {"lengths alone exceed", {0, 1, 2, 3, 4, 5, 6, 0}, {0, 0}, 4, "[1,7)->[1,1) "},
      {"identical", {1, 2, 3}, {1, 2, 3}, 0, ""},
  };
  // In "past" only the leading 1 is common to both ends, so the rest becomes one hunk. In "lengths
  // alone exceed" going from eight tokens to two takes at least six edits, more than 4, and the
  // outer zeros are kept as prefix and suffix.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const TokenDiff d = myers_diff(c.before, c.after, c.max_edits);
    EXPECT_EQ(show(d), c.hunks);
    // Past the limit the counts are no longer minimal, but they must still agree with the hunks.
    uint32_t removals = 0, additions = 0;
    for (const DiffHunk& h : d.hunks) {
      removals += h.before.len();
      additions += h.after.len();
    }
    EXPECT_EQ(d.removals, removals);
    EXPECT_EQ(d.additions, additions);
  }
  // 300,000 tokens against one other: bounded by the default limit instead of quadratic.
  Seq big(300'000);
  for (uint32_t i = 0; i < big.size(); ++i) big[i] = i;
  const TokenDiff d = myers_diff(big, Seq{1'000'000});
  EXPECT_EQ(show(d), "[0,300000)->[0,1) ");
  // Many changes spread out, past the default limit.
  Seq spread = big;
  // Replaces 15,000 tokens, which takes 30,000 edits, with values that big does not contain. Token
  // 0 changes, so there is no common prefix; the last change is at 299980, so the hunk ends at
  // 299981 and 19 tokens remain as suffix.
  for (uint32_t i = 0; i < spread.size(); i += 20) spread[i] = 2'000'000 + i;
  const TokenDiff s = myers_diff(big, spread);
  EXPECT_EQ(s.hunks.size(), 1u);
  EXPECT_EQ(show(s), "[0,299981)->[0,299981) ");
}

}  // namespace
}  // namespace vorn::pgraph
