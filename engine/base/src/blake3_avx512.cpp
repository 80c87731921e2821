// BLAKE3 over sixteen inputs at once with AVX-512F, built with -mavx512f and called only
// after the CPU check. The layout is the AVX2 code's with twice the lanes: one input per
// 32-bit lane, blocks loaded transposed, the scalar message schedule; rotations are single
// instructions here. Leftover inputs go to the AVX2 code (every AVX-512F CPU has AVX2).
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

inline __m512i add(__m512i a, __m512i b) { return _mm512_add_epi32(a, b); }
inline __m512i xor_(__m512i a, __m512i b) { return _mm512_xor_si512(a, b); }

inline void g16(__m512i* v, int a, int b, int c, int d, __m512i x, __m512i y) {
  v[a] = add(add(v[a], v[b]), x);
  v[d] = _mm512_ror_epi32(xor_(v[d], v[a]), 16);
  v[c] = add(v[c], v[d]);
  v[b] = _mm512_ror_epi32(xor_(v[b], v[c]), 12);
  v[a] = add(add(v[a], v[b]), y);
  v[d] = _mm512_ror_epi32(xor_(v[d], v[a]), 8);
  v[c] = add(v[c], v[d]);
  v[b] = _mm512_ror_epi32(xor_(v[b], v[c]), 7);
}

template <int R>
inline void round16(__m512i* v, const __m512i* m) {
  constexpr const uint8_t* s = kSchedule[R];
  g16(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g16(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g16(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g16(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g16(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g16(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g16(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g16(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

inline void rounds16(__m512i* v, const __m512i* m) {
  round16<0>(v, m);
  round16<1>(v, m);
  round16<2>(v, m);
  round16<3>(v, m);
  round16<4>(v, m);
  round16<5>(v, m);
  round16<6>(v, m);
}

// Sixteen rows of sixteen words become columns: r[i] word j <- old r[j] word i.
inline void transpose16(__m512i r[16]) {
  // a[2k], a[2k+1]: rows 2k and 2k+1 interleaved by words, within each 128-bit lane.
  __m512i a[16];
  for (int k = 0; k < 8; ++k) {
    a[2 * k] = _mm512_unpacklo_epi32(r[2 * k], r[2 * k + 1]);
    a[2 * k + 1] = _mm512_unpackhi_epi32(r[2 * k], r[2 * k + 1]);
  }
  // b[4q+j], 128-bit lane L: word 4L+j of rows 4q..4q+3.
  __m512i b[16];
  for (int q = 0; q < 4; ++q) {
    b[4 * q] = _mm512_unpacklo_epi64(a[4 * q], a[4 * q + 2]);
    b[4 * q + 1] = _mm512_unpackhi_epi64(a[4 * q], a[4 * q + 2]);
    b[4 * q + 2] = _mm512_unpacklo_epi64(a[4 * q + 1], a[4 * q + 3]);
    b[4 * q + 3] = _mm512_unpackhi_epi64(a[4 * q + 1], a[4 * q + 3]);
  }
  // Word 4L+j of all rows: lane Q of it is lane L of b[4Q+j] (a 4x4 transpose of lanes).
  for (int j = 0; j < 4; ++j) {
    const __m512i c0 = _mm512_shuffle_i32x4(b[j], b[4 + j], 0x44);
    const __m512i c1 = _mm512_shuffle_i32x4(b[j], b[4 + j], 0xEE);
    const __m512i c2 = _mm512_shuffle_i32x4(b[8 + j], b[12 + j], 0x44);
    const __m512i c3 = _mm512_shuffle_i32x4(b[8 + j], b[12 + j], 0xEE);
    r[j] = _mm512_shuffle_i32x4(c0, c2, 0x88);
    r[4 + j] = _mm512_shuffle_i32x4(c0, c2, 0xDD);
    r[8 + j] = _mm512_shuffle_i32x4(c1, c3, 0x88);
    r[12 + j] = _mm512_shuffle_i32x4(c1, c3, 0xDD);
  }
}

void hash16(const uint8_t* const in[16], size_t blocks, const uint32_t key[8], uint64_t counter,
            bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out) {
  __m512i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm512_set1_epi32(static_cast<int>(key[i]));
  uint32_t lo[16], hi[16];
  for (int j = 0; j < 16; ++j) {
    const uint64_t c = counter + (increment_counter ? static_cast<uint64_t>(j) : 0);
    lo[j] = static_cast<uint32_t>(c);
    hi[j] = static_cast<uint32_t>(c >> 32);
  }
  const __m512i counter_lo = _mm512_loadu_si512(lo), counter_hi = _mm512_loadu_si512(hi);
  uint8_t block_flags = flags | flags_start;
  for (size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags_end;
    __m512i m[16];
    for (int j = 0; j < 16; ++j) m[j] = _mm512_loadu_si512(in[j] + b * 64);
    transpose16(m);
    __m512i v[16] = {h[0],
                     h[1],
                     h[2],
                     h[3],
                     h[4],
                     h[5],
                     h[6],
                     h[7],
                     _mm512_set1_epi32(static_cast<int>(kIv[0])),
                     _mm512_set1_epi32(static_cast<int>(kIv[1])),
                     _mm512_set1_epi32(static_cast<int>(kIv[2])),
                     _mm512_set1_epi32(static_cast<int>(kIv[3])),
                     counter_lo,
                     counter_hi,
                     _mm512_set1_epi32(64),
                     _mm512_set1_epi32(block_flags)};
    rounds16(v, m);
    for (int i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
    block_flags = flags;
  }
  // Eight CV words per lane: transpose with eight zero rows, keep the low half of each row.
  __m512i rows[16];
  for (int i = 0; i < 8; ++i) {
    rows[i] = h[i];
    rows[8 + i] = _mm512_setzero_si512();
  }
  transpose16(rows);
  for (int j = 0; j < 16; ++j)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * j), _mm512_castsi512_si256(rows[j]));
}

}  // namespace

void blake3_hash_many_avx512(const uint8_t* const* inputs, size_t n, size_t blocks, const uint32_t key[8],
                             uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                             uint8_t flags_end, uint8_t* out) {
  const uint64_t step = increment_counter ? 1 : 0;
  for (; n >= 16; inputs += 16, n -= 16, out += 16 * 32, counter += 16 * step)
    hash16(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
  if (n >= 9) {
    // More than eight left: one part-filled sixteen-lane pass instead of an eight-lane
    // pass and another for the rest.
    const uint8_t* in[16];
    for (size_t j = 0; j < 16; ++j) in[j] = inputs[j < n ? j : n - 1];
    uint8_t cvs[16 * 32];
    hash16(in, blocks, key, counter, increment_counter, flags, flags_start, flags_end, cvs);
    std::memcpy(out, cvs, n * 32);
    return;
  }
  blake3_hash_many_avx2(inputs, n, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
}

}  // namespace vorn

#endif
