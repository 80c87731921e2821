#include "base/fast_rand.h"

#include <sys/random.h>

#include "base/error.h"
#include "base/u128.h"

namespace vorn::fast_rand {

namespace {

struct State {
  uint64_t s = 0;
  bool seeded = false;
};

thread_local State t_state;

// A fixed seed stands in when the OS has no random bytes yet (early boot); ids stay unique
// enough per process because the state still advances.
constexpr uint64_t kFallbackSeed = 0x9E3779B97F4A7C15ull;

uint64_t os_seed() {
  uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) return kFallbackSeed;
  return seed;
}

// wyrand: one add and one 64x64->128 multiply per output.
uint64_t step(uint64_t& s) {
  s += 0xA0761D6478BD642Full;
  u128 m = static_cast<u128>(s) * (s ^ 0xE7037ED1A0B428DBull);
  return static_cast<uint64_t>(m >> 64) ^ static_cast<uint64_t>(m);
}

}  // namespace

uint64_t next_u64() {
  State& st = t_state;
  if (!st.seeded) [[unlikely]] {
    st.s = os_seed();
    st.seeded = true;
  }
  return step(st.s);
}

uint64_t below(uint64_t bound) {
  check(bound != 0, "fast_rand::below of zero");
  // Accept only draws under the largest multiple of bound that fits in 2^64.
  uint64_t reject_from = -bound % bound;  // (2^64 - bound) mod bound = 2^64 mod bound
  for (;;) {
    uint64_t x = next_u64();
    if (x >= reject_from) return x % bound;
  }
}

void reseed(uint64_t seed) {
  t_state.s = seed;
  t_state.seeded = true;
}

}  // namespace vorn::fast_rand
