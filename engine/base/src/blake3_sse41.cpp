// BLAKE3 compression with SSE4.1, built with -msse4.1 and called only after the CPU check.
//
// One block: the 16-word state is four rows of four words; a round runs the four column
// G's at once, rotates rows 1-3 so the diagonals line up as columns, runs them, and
// rotates back. The message words are kept as the four vectors a round consumes (even and
// odd words of the column step, of the diagonal step) and permuted for the next round
// with shuffles.
//
// Many inputs: four inputs side by side, one per 32-bit lane (blake3_lanes.h).
//
// Only intrinsics and this folder's declarations are included: nothing compiled here may
// be shared with code that runs without the CPU check.
#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cstring>

#include "base/blake3_backend.h"
#include "base/blake3_lanes.h"

namespace vorn {
namespace {

using blake3_detail::kIv;

inline __m128i add(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
inline __m128i xor_(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }
inline __m128i rot16(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
inline __m128i rot12(__m128i x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
inline __m128i rot8(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
inline __m128i rot7(__m128i x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }
inline __m128i loadu(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void storeu(void* p, __m128i x) { _mm_storeu_si128(static_cast<__m128i*>(p), x); }

// (a[A0], a[A1], b[B0], b[B1]) for imm = _MM_SHUFFLE(B1, B0, A1, A0).
template <int Imm>
inline __m128i shuffle2(__m128i a, __m128i b) {
  return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), Imm));
}

// ---- one block ----

inline void g_half1(__m128i& a, __m128i& b, __m128i& c, __m128i& d, __m128i m) {
  a = add(add(a, b), m);
  d = rot16(xor_(d, a));
  c = add(c, d);
  b = rot12(xor_(b, c));
}

inline void g_half2(__m128i& a, __m128i& b, __m128i& c, __m128i& d, __m128i m) {
  a = add(add(a, b), m);
  d = rot8(xor_(d, a));
  c = add(c, d);
  b = rot7(xor_(b, c));
}

// rows = the state after the seven rounds.
void rounds_rows(__m128i rows[4], const uint32_t cv[8], const uint8_t block[64], uint8_t block_len,
                 uint64_t counter, uint8_t flags) {
  __m128i r0 = loadu(cv);
  __m128i r1 = loadu(cv + 4);
  __m128i r2 = _mm_set_epi32(static_cast<int>(kIv[3]), static_cast<int>(kIv[2]), static_cast<int>(kIv[1]),
                             static_cast<int>(kIv[0]));
  __m128i r3 = _mm_set_epi32(flags, block_len, static_cast<int>(static_cast<uint32_t>(counter >> 32)),
                             static_cast<int>(static_cast<uint32_t>(counter)));
  const __m128i m0 = loadu(block), m1 = loadu(block + 16), m2 = loadu(block + 32), m3 = loadu(block + 48);
  // Column step: even words (x) and odd words (y) of 0-7; diagonal step: of 8-15.
  __m128i cx = shuffle2<_MM_SHUFFLE(2, 0, 2, 0)>(m0, m1);
  __m128i cy = shuffle2<_MM_SHUFFLE(3, 1, 3, 1)>(m0, m1);
  __m128i dx = shuffle2<_MM_SHUFFLE(2, 0, 2, 0)>(m2, m3);
  __m128i dy = shuffle2<_MM_SHUFFLE(3, 1, 3, 1)>(m2, m3);
  for (int r = 0; r < 7; ++r) {
    g_half1(r0, r1, r2, r3, cx);
    g_half2(r0, r1, r2, r3, cy);
    r1 = _mm_shuffle_epi32(r1, _MM_SHUFFLE(0, 3, 2, 1));
    r2 = _mm_shuffle_epi32(r2, _MM_SHUFFLE(1, 0, 3, 2));
    r3 = _mm_shuffle_epi32(r3, _MM_SHUFFLE(2, 1, 0, 3));
    g_half1(r0, r1, r2, r3, dx);
    g_half2(r0, r1, r2, r3, dy);
    r1 = _mm_shuffle_epi32(r1, _MM_SHUFFLE(2, 1, 0, 3));
    r2 = _mm_shuffle_epi32(r2, _MM_SHUFFLE(1, 0, 3, 2));
    r3 = _mm_shuffle_epi32(r3, _MM_SHUFFLE(0, 3, 2, 1));
    if (r == 6) break;
    // Next round's words: position i takes this round's position perm[i]. In lanes:
    //   cx' = cx1 cy1 cy3 cx2    cy' = cx3 dx1 cx0 dy2
    //   dx' = cy0 dx2 dy0 dy3    dy' = dy1 cy2 dx3 dx0
    const __m128i t = shuffle2<_MM_SHUFFLE(3, 1, 2, 1)>(cx, cy);  // cx1 cx2 cy1 cy3
    const __m128i u = shuffle2<_MM_SHUFFLE(1, 1, 3, 0)>(cx, dx);  // cx0 cx3 dx1 dx1
    const __m128i w = shuffle2<_MM_SHUFFLE(2, 2, 0, 0)>(cy, dx);  // cy0 cy0 dx2 dx2
    const __m128i z = shuffle2<_MM_SHUFFLE(2, 2, 1, 1)>(dy, cy);  // dy1 dy1 cy2 cy2
    const __m128i ncx = _mm_shuffle_epi32(t, _MM_SHUFFLE(1, 3, 2, 0));
    const __m128i ncy = _mm_blend_epi16(_mm_shuffle_epi32(u, _MM_SHUFFLE(3, 0, 2, 1)),
                                        _mm_shuffle_epi32(dy, _MM_SHUFFLE(2, 0, 0, 0)), 0xC0);
    const __m128i ndx = shuffle2<_MM_SHUFFLE(3, 0, 2, 0)>(w, dy);
    const __m128i ndy = shuffle2<_MM_SHUFFLE(0, 3, 2, 0)>(z, dx);
    cx = ncx;
    cy = ncy;
    dx = ndx;
    dy = ndy;
  }
  rows[0] = r0;
  rows[1] = r1;
  rows[2] = r2;
  rows[3] = r3;
}

// ---- four inputs ----

struct Lanes4 {
  using V = __m128i;
  static constexpr size_t kLanes = 4;
  static V add(V a, V b) { return _mm_add_epi32(a, b); }
  static V xor_(V a, V b) { return _mm_xor_si128(a, b); }
  static V rot16(V x) { return vorn::rot16(x); }
  static V rot12(V x) { return vorn::rot12(x); }
  static V rot8(V x) { return vorn::rot8(x); }
  static V rot7(V x) { return vorn::rot7(x); }
  static V set1(uint32_t w) { return _mm_set1_epi32(static_cast<int>(w)); }
  static V load_words(const uint32_t* w) { return loadu(w); }

  // Rows a b c d of four words each become columns.
  static void transpose(V& a, V& b, V& c, V& d) {
    const V ab_lo = _mm_unpacklo_epi32(a, b), ab_hi = _mm_unpackhi_epi32(a, b);
    const V cd_lo = _mm_unpacklo_epi32(c, d), cd_hi = _mm_unpackhi_epi32(c, d);
    a = _mm_unpacklo_epi64(ab_lo, cd_lo);
    b = _mm_unpackhi_epi64(ab_lo, cd_lo);
    c = _mm_unpacklo_epi64(ab_hi, cd_hi);
    d = _mm_unpackhi_epi64(ab_hi, cd_hi);
  }

  static void load_block(const uint8_t* const* in, size_t offset, V m[16]) {
    for (int q = 0; q < 4; ++q) {
      for (int j = 0; j < 4; ++j) m[4 * q + j] = loadu(in[j] + offset + 16 * q);
      transpose(m[4 * q], m[4 * q + 1], m[4 * q + 2], m[4 * q + 3]);
    }
  }

  static void store_cvs(V h[8], uint8_t* out) {
    transpose(h[0], h[1], h[2], h[3]);
    transpose(h[4], h[5], h[6], h[7]);
    for (int j = 0; j < 4; ++j) {
      storeu(out + 32 * j, h[j]);
      storeu(out + 32 * j + 16, h[j + 4]);
    }
  }
};

// One input after another, block by block.
void hash_serial(const uint8_t* const* inputs, size_t n, size_t blocks, const uint32_t key[8], uint64_t counter,
                 bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out) {
  for (; n > 0; ++inputs, --n, out += 32, counter += increment_counter ? 1 : 0) {
    uint32_t cv[8];
    std::memcpy(cv, key, sizeof cv);
    uint8_t block_flags = flags | flags_start;
    for (size_t b = 0; b < blocks; ++b) {
      if (b + 1 == blocks) block_flags |= flags_end;
      blake3_compress_in_place_sse41(cv, *inputs + b * 64, 64, counter, block_flags);
      block_flags = flags;
    }
    std::memcpy(out, cv, sizeof cv);  // x86: words are stored little-endian
  }
}

}  // namespace

void blake3_compress_in_place_sse41(uint32_t cv[8], const uint8_t block[64], uint8_t block_len, uint64_t counter,
                                    uint8_t flags) {
  __m128i rows[4];
  rounds_rows(rows, cv, block, block_len, counter, flags);
  storeu(cv, xor_(rows[0], rows[2]));
  storeu(cv + 4, xor_(rows[1], rows[3]));
}

void blake3_compress_xof_sse41(const uint32_t cv[8], const uint8_t block[64], uint8_t block_len, uint64_t counter,
                               uint8_t flags, uint8_t out[64]) {
  __m128i rows[4];
  rounds_rows(rows, cv, block, block_len, counter, flags);
  storeu(out, xor_(rows[0], rows[2]));
  storeu(out + 16, xor_(rows[1], rows[3]));
  storeu(out + 32, xor_(rows[2], loadu(cv)));
  storeu(out + 48, xor_(rows[3], loadu(cv + 4)));
}

void blake3_hash_many_sse41(const uint8_t* const* inputs, size_t n, size_t blocks, const uint32_t key[8],
                            uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                            uint8_t flags_end, uint8_t* out) {
  // Three inputs in a four-lane pass cost about what two one after another do.
  hash_many_lanes<Lanes4>(inputs, n, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out, 3,
                          hash_serial);
}

}  // namespace vorn

#endif
