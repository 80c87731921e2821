// Myers' O(ND) sequence diff over interned 32-bit tokens, and the hunks it yields. The
// baseline diff turns each module's code units into tokens (equal content hashes intern to
// one token) and diffs the two sequences.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vorn::pgraph {

// Half-open range [start, end) of positions in one sequence.
struct TokenRange {
  uint32_t start = 0;
  uint32_t end = 0;
  uint32_t len() const { return end - start; }
  friend bool operator==(const TokenRange&, const TokenRange&) = default;
};

// One maximal run of changes: `before` (positions in the old sequence) was replaced by
// `after` (positions in the new one). Either side may be empty, never both. Hunks are in
// order and never touch: between two hunks lies at least one unchanged token.
struct DiffHunk {
  TokenRange before;
  TokenRange after;
  friend bool operator==(const DiffHunk&, const DiffHunk&) = default;
};

// The diff of two token sequences: its hunks and how many tokens were removed from the old
// sequence and added by the new one (a token replaced in place counts once on each side).
struct TokenDiff {
  std::vector<DiffHunk> hunks;
  uint32_t removals = 0;
  uint32_t additions = 0;

  bool has_changes() const { return removals != 0 || additions != 0; }
};

// A shortest edit script from `before` to `after`, found with the linear-space refinement of
// Myers' algorithm (middle snakes, divide and conquer) after trimming the common prefix and
// suffix. Identical sequences cost one linear pass. Among several shortest scripts the one
// chosen is the algorithm's; callers must not rely on which.
//
// The search is bounded: when a shortest script needs more than `max_edits` edits (rounded
// up to an even number: the two searches from either end each cover half of them), the
// result is one hunk that removes everything between the common prefix and suffix and adds
// everything there in `after` (what changed is still marked changed; only the pairing of
// equal tokens inside the hunk is lost). Time is O((n + m) * max_edits) at most.
inline constexpr uint32_t kMaxDiffEdits = 10'000;
TokenDiff myers_diff(std::span<const uint32_t> before, std::span<const uint32_t> after,
                     uint32_t max_edits = kMaxDiffEdits);

}  // namespace vorn::pgraph
