// BLAKE3 over sixteen inputs at once with AVX-512F, built with -mavx512f and called only
// after the CPU check: one input per 32-bit lane (blake3_lanes.h); rotations are single
// instructions here. Leftover inputs go to the AVX2 code (every AVX-512F CPU has AVX2).
//
// Only intrinsics and this folder's declarations are included: nothing compiled here may
// be shared with code that runs without the CPU check.
#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include "base/blake3_backend.h"
#include "base/blake3_lanes.h"

namespace vorn {
namespace {

struct Lanes16 {
  using V = __m512i;
  static constexpr size_t kLanes = 16;
  static V add(V a, V b) { return _mm512_add_epi32(a, b); }
  static V xor_(V a, V b) { return _mm512_xor_si512(a, b); }
  static V rot16(V x) { return _mm512_ror_epi32(x, 16); }
  static V rot12(V x) { return _mm512_ror_epi32(x, 12); }
  static V rot8(V x) { return _mm512_ror_epi32(x, 8); }
  static V rot7(V x) { return _mm512_ror_epi32(x, 7); }
  static V set1(uint32_t w) { return _mm512_set1_epi32(static_cast<int>(w)); }
  static V load_words(const uint32_t* w) { return _mm512_loadu_si512(w); }

  // Sixteen rows of sixteen words become columns: r[i] word j <- old r[j] word i.
  static void transpose(V r[16]) {
    // a[2k], a[2k+1]: rows 2k and 2k+1 interleaved by words, within each 128-bit lane.
    V a[16];
    for (int k = 0; k < 8; ++k) {
      a[2 * k] = _mm512_unpacklo_epi32(r[2 * k], r[2 * k + 1]);
      a[2 * k + 1] = _mm512_unpackhi_epi32(r[2 * k], r[2 * k + 1]);
    }
    // b[4q+j], 128-bit lane L: word 4L+j of rows 4q..4q+3.
    V b[16];
    for (int q = 0; q < 4; ++q) {
      b[4 * q] = _mm512_unpacklo_epi64(a[4 * q], a[4 * q + 2]);
      b[4 * q + 1] = _mm512_unpackhi_epi64(a[4 * q], a[4 * q + 2]);
      b[4 * q + 2] = _mm512_unpacklo_epi64(a[4 * q + 1], a[4 * q + 3]);
      b[4 * q + 3] = _mm512_unpackhi_epi64(a[4 * q + 1], a[4 * q + 3]);
    }
    // Word 4L+j of all rows: lane Q of it is lane L of b[4Q+j] (a 4x4 transpose of lanes).
    for (int j = 0; j < 4; ++j) {
      const V c0 = _mm512_shuffle_i32x4(b[j], b[4 + j], 0x44);
      const V c1 = _mm512_shuffle_i32x4(b[j], b[4 + j], 0xEE);
      const V c2 = _mm512_shuffle_i32x4(b[8 + j], b[12 + j], 0x44);
      const V c3 = _mm512_shuffle_i32x4(b[8 + j], b[12 + j], 0xEE);
      r[j] = _mm512_shuffle_i32x4(c0, c2, 0x88);
      r[4 + j] = _mm512_shuffle_i32x4(c0, c2, 0xDD);
      r[8 + j] = _mm512_shuffle_i32x4(c1, c3, 0x88);
      r[12 + j] = _mm512_shuffle_i32x4(c1, c3, 0xDD);
    }
  }

  static void load_block(const uint8_t* const* in, size_t offset, V m[16]) {
    for (int j = 0; j < 16; ++j) m[j] = _mm512_loadu_si512(in[j] + offset);
    transpose(m);
  }

  // Eight CV words per lane: transposed with eight zero rows, the low half of each row.
  static void store_cvs(V h[8], uint8_t* out) {
    V rows[16];
    for (int i = 0; i < 8; ++i) {
      rows[i] = h[i];
      rows[8 + i] = _mm512_setzero_si512();
    }
    transpose(rows);
    for (int j = 0; j < 16; ++j)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * j), _mm512_castsi512_si256(rows[j]));
  }
};

}  // namespace

void blake3_hash_many_avx512(const uint8_t* const* inputs, size_t n, size_t blocks, const uint32_t key[8],
                             uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                             uint8_t flags_end, uint8_t* out) {
  // More than eight left: one part-filled sixteen-lane pass instead of an eight-lane pass
  // and another for the rest.
  hash_many_lanes<Lanes16>(inputs, n, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out, 9,
                           blake3_hash_many_avx2);
}

}  // namespace vorn

#endif
