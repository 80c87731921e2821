// The BLAKE3 rounds and the many-input hashing written once over a lane type L: the
// portable code runs the rounds on plain words, the SIMD files run everything on vectors
// holding one input per 32-bit lane (4, 8 or 16 inputs).
//
// L provides: type V; add, xor_, rot16, rot12, rot8, rot7 on V; and for many inputs
// kLanes, set1(word), load_words(uint32_t[kLanes]), load_block(inputs, offset, V[16])
// (block words transposed: m[i] holds word i of every input) and store_cvs(V[8], out)
// (32 bytes per input).
//
// Everything here is in an unnamed namespace on purpose: each file that includes it gets
// its own copy, compiled with that file's instruction-set flags and shared with no other.
// Include only from blake3*.cpp, and include nothing here that has inline functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/blake3_backend.h"

namespace vorn {
namespace {

template <class L>
[[gnu::always_inline]] inline void g(typename L::V* v, int a, int b, int c, int d, typename L::V x,
                                     typename L::V y) {
  v[a] = L::add(L::add(v[a], v[b]), x);
  v[d] = L::rot16(L::xor_(v[d], v[a]));
  v[c] = L::add(v[c], v[d]);
  v[b] = L::rot12(L::xor_(v[b], v[c]));
  v[a] = L::add(L::add(v[a], v[b]), y);
  v[d] = L::rot8(L::xor_(v[d], v[a]));
  v[c] = L::add(v[c], v[d]);
  v[b] = L::rot7(L::xor_(v[b], v[c]));
}

template <class L, int R>
[[gnu::always_inline]] inline void round(typename L::V* v, const typename L::V* m) {
  constexpr const uint8_t* s = blake3_detail::kSchedule[R];
  g<L>(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g<L>(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g<L>(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g<L>(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g<L>(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g<L>(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g<L>(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g<L>(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

// The seven rounds, fully unrolled.
template <class L>
[[gnu::always_inline]] inline void seven_rounds(typename L::V* v, const typename L::V* m) {
  round<L, 0>(v, m);
  round<L, 1>(v, m);
  round<L, 2>(v, m);
  round<L, 3>(v, m);
  round<L, 4>(v, m);
  round<L, 5>(v, m);
  round<L, 6>(v, m);
}

// Hashes L::kLanes inputs side by side (see Blake3Backend::hash_many).
template <class L>
void hash_lanes(const uint8_t* const* in, size_t blocks, const uint32_t key[8], uint64_t counter,
                bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out) {
  using V = typename L::V;
  constexpr size_t n = L::kLanes;
  V h[8];
  for (int i = 0; i < 8; ++i) h[i] = L::set1(key[i]);
  uint32_t lo[n], hi[n];
  for (size_t j = 0; j < n; ++j) {
    const uint64_t c = counter + (increment_counter ? j : 0);
    lo[j] = static_cast<uint32_t>(c);
    hi[j] = static_cast<uint32_t>(c >> 32);
  }
  const V counter_lo = L::load_words(lo), counter_hi = L::load_words(hi);
  uint8_t block_flags = flags | flags_start;
  for (size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags_end;
    V m[16];
    L::load_block(in, b * blake3_detail::kBlockLen, m);
    V v[16] = {h[0],
               h[1],
               h[2],
               h[3],
               h[4],
               h[5],
               h[6],
               h[7],
               L::set1(blake3_detail::kIv[0]),
               L::set1(blake3_detail::kIv[1]),
               L::set1(blake3_detail::kIv[2]),
               L::set1(blake3_detail::kIv[3]),
               counter_lo,
               counter_hi,
               L::set1(blake3_detail::kBlockLen),
               L::set1(block_flags)};
    seven_rounds<L>(v, m);
    for (int i = 0; i < 8; ++i) h[i] = L::xor_(v[i], v[i + 8]);
    block_flags = flags;
  }
  L::store_cvs(h, out);
}

using HashManyFn = void(const uint8_t* const* inputs, size_t n, size_t blocks, const uint32_t key[8],
                        uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                        uint8_t flags_end, uint8_t* out);

// Full passes of L::kLanes inputs; then, with at least `min_padded` inputs left, one
// part-filled pass (the spare lanes repeat the last input; a pass costs the same however
// many lanes are used); else `rest` takes what is left.
template <class L>
void hash_many_lanes(const uint8_t* const* inputs, size_t n, size_t blocks, const uint32_t key[8], uint64_t counter,
                     bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out,
                     size_t min_padded, HashManyFn* rest) {
  constexpr size_t lanes = L::kLanes;
  const uint64_t step = increment_counter ? 1 : 0;
  for (; n >= lanes; inputs += lanes, n -= lanes, out += lanes * 32, counter += lanes * step)
    hash_lanes<L>(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
  if (n == 0) return;
  if (n >= min_padded) {
    const uint8_t* in[lanes];
    for (size_t j = 0; j < lanes; ++j) in[j] = inputs[j < n ? j : n - 1];
    uint8_t cvs[lanes * 32];
    hash_lanes<L>(in, blocks, key, counter, increment_counter, flags, flags_start, flags_end, cvs);
    std::memcpy(out, cvs, n * 32);
    return;
  }
  rest(inputs, n, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
}

}  // namespace
}  // namespace vorn
