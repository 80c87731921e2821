// The per-thread fast pseudo-random generator (not for secrets): span ids and other draws
// that must be cheap. Each thread seeds its own state from the OS on first use, and again
// on its first draw in a forked child, so that parent and child do not repeat each other.
#pragma once

#include <cstdint>

namespace vorn::fast_rand {

// The next 64-bit output of the calling thread's generator.
uint64_t next_u64();

// Uniform in [0, bound) without modulo bias (draws that would bias are thrown away);
// `bound` must be non-zero.
uint64_t below(uint64_t bound);

// Replaces the calling thread's state.
void reseed(uint64_t seed);

}  // namespace vorn::fast_rand
