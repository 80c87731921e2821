// BLAKE3 over eight inputs at once with AVX2, built with -mavx2 and called only after the
// CPU check. One input per 32-bit lane: each state word is a vector of that word of the
// eight inputs, blocks are loaded transposed (word i of each input into vector i), and a
// round is plain vector arithmetic with the scalar message schedule. Leftover inputs go to
// the SSE4.1 code (every AVX2 CPU has SSE4.1).
//
// Only intrinsics and this folder's declarations are included: nothing compiled here may
// be shared with code that runs without the CPU check.
#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cstring>

#include "base/blake3_backend.h"

namespace vorn {
namespace {

using blake3_detail::kIv;
using blake3_detail::kSchedule;

inline __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
inline __m256i xor_(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
inline __m256i rot16(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15, 14,
                                                9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
inline __m256i rot12(__m256i x) { return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20)); }
inline __m256i rot8(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1, 12, 15, 14, 13,
                                                8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
inline __m256i rot7(__m256i x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }
inline __m256i loadu(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
inline void storeu(void* p, __m256i x) { _mm256_storeu_si256(static_cast<__m256i*>(p), x); }

inline void g8(__m256i* v, int a, int b, int c, int d, __m256i x, __m256i y) {
  v[a] = add(add(v[a], v[b]), x);
  v[d] = rot16(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot12(xor_(v[b], v[c]));
  v[a] = add(add(v[a], v[b]), y);
  v[d] = rot8(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot7(xor_(v[b], v[c]));
}

template <int R>
inline void round8(__m256i* v, const __m256i* m) {
  constexpr const uint8_t* s = kSchedule[R];
  g8(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g8(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g8(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g8(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g8(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g8(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g8(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g8(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

inline void rounds8(__m256i* v, const __m256i* m) {
  round8<0>(v, m);
  round8<1>(v, m);
  round8<2>(v, m);
  round8<3>(v, m);
  round8<4>(v, m);
  round8<5>(v, m);
  round8<6>(v, m);
}

// Eight rows of eight words become columns: r[i] word j <- old r[j] word i.
inline void transpose8(__m256i r[8]) {
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  // u0: words 0 | 4 of rows 0-3; u1: 1 | 5; u2: 2 | 6; u3: 3 | 7; u4-u7 the same of rows 4-7.
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

void hash8(const uint8_t* const in[8], size_t blocks, const uint32_t key[8], uint64_t counter, bool increment_counter,
           uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out) {
  __m256i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm256_set1_epi32(static_cast<int>(key[i]));
  uint32_t lo[8], hi[8];
  for (int j = 0; j < 8; ++j) {
    const uint64_t c = counter + (increment_counter ? static_cast<uint64_t>(j) : 0);
    lo[j] = static_cast<uint32_t>(c);
    hi[j] = static_cast<uint32_t>(c >> 32);
  }
  const __m256i counter_lo = loadu(lo), counter_hi = loadu(hi);
  uint8_t block_flags = flags | flags_start;
  for (size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags_end;
    __m256i m[16];
    for (int j = 0; j < 8; ++j) {
      m[j] = loadu(in[j] + b * 64);
      m[8 + j] = loadu(in[j] + b * 64 + 32);
    }
    transpose8(m);
    transpose8(m + 8);
    __m256i v[16] = {h[0],
                     h[1],
                     h[2],
                     h[3],
                     h[4],
                     h[5],
                     h[6],
                     h[7],
                     _mm256_set1_epi32(static_cast<int>(kIv[0])),
                     _mm256_set1_epi32(static_cast<int>(kIv[1])),
                     _mm256_set1_epi32(static_cast<int>(kIv[2])),
                     _mm256_set1_epi32(static_cast<int>(kIv[3])),
                     counter_lo,
                     counter_hi,
                     _mm256_set1_epi32(64),
                     _mm256_set1_epi32(block_flags)};
    rounds8(v, m);
    for (int i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
    block_flags = flags;
  }
  transpose8(h);
  for (int j = 0; j < 8; ++j) storeu(out + 32 * j, h[j]);
}

}  // namespace

void blake3_hash_many_avx2(const uint8_t* const* inputs, size_t n, size_t blocks, const uint32_t key[8],
                           uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                           uint8_t flags_end, uint8_t* out) {
  const uint64_t step = increment_counter ? 1 : 0;
  for (; n >= 8; inputs += 8, n -= 8, out += 8 * 32, counter += 8 * step)
    hash8(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
  if (n >= 3) {
    // A part-filled pass costs what a full one does; the spare lanes repeat the last input.
    const uint8_t* in[8];
    for (size_t j = 0; j < 8; ++j) in[j] = inputs[j < n ? j : n - 1];
    uint8_t cvs[8 * 32];
    hash8(in, blocks, key, counter, increment_counter, flags, flags_start, flags_end, cvs);
    std::memcpy(out, cvs, n * 32);
    return;
  }
  blake3_hash_many_sse41(inputs, n, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
}

}  // namespace vorn

#endif
