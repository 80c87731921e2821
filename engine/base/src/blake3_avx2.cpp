// BLAKE3 over eight inputs at once with AVX2, built with -mavx2 and called only after the
// CPU check: one input per 32-bit lane (blake3_lanes.h). Leftover inputs go to the SSE4.1
// code (every AVX2 CPU has SSE4.1).
//
// Only intrinsics and this folder's declarations are included: nothing compiled here may
// be shared with code that runs without the CPU check.
#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include "base/blake3_backend.h"
#include "base/blake3_lanes.h"

namespace vorn {
namespace {

struct Lanes8 {
  using V = __m256i;
  static constexpr size_t kLanes = 8;
  static V add(V a, V b) { return _mm256_add_epi32(a, b); }
  static V xor_(V a, V b) { return _mm256_xor_si256(a, b); }
  static V rot16(V x) {
    return _mm256_shuffle_epi8(x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15,
                                                  14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
  }
  static V rot12(V x) { return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20)); }
  static V rot8(V x) {
    return _mm256_shuffle_epi8(x, _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1, 12, 15, 14,
                                                  13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
  }
  static V rot7(V x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }
  static V set1(uint32_t w) { return _mm256_set1_epi32(static_cast<int>(w)); }
  static V load_words(const uint32_t* w) { return loadu(w); }
  static V loadu(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

  // Eight rows of eight words become columns: r[i] word j <- old r[j] word i.
  static void transpose(V r[8]) {
    const V t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const V t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const V t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const V t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    // u0: words 0 | 4 of rows 0-3; u1: 1 | 5; u2: 2 | 6; u3: 3 | 7; u4-u7 the same of rows 4-7.
    const V u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    const V u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    const V u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    const V u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
  }

  static void load_block(const uint8_t* const* in, size_t offset, V m[16]) {
    for (int j = 0; j < 8; ++j) {
      m[j] = loadu(in[j] + offset);
      m[8 + j] = loadu(in[j] + offset + 32);
    }
    transpose(m);
    transpose(m + 8);
  }

  static void store_cvs(V h[8], uint8_t* out) {
    transpose(h);
    for (int j = 0; j < 8; ++j) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * j), h[j]);
  }
};

}  // namespace

void blake3_hash_many_avx2(const uint8_t* const* inputs, size_t n, size_t blocks, const uint32_t key[8],
                           uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                           uint8_t flags_end, uint8_t* out) {
  hash_many_lanes<Lanes8>(inputs, n, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out, 3,
                          blake3_hash_many_sse41);
}

}  // namespace vorn

#endif
