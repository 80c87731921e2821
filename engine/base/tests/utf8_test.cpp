/*
 * Tests UTF-8 validation, lossy repair, decoding and encoding on raw bytes. One table drives three
 * functions at once, so the repaired text, the length of the valid prefix and the yes-or-no answer
 * must agree for the same input. The later tests decode a single character and encode code points,
 * including ones UTF-8 can't represent.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorn {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr std::string_view R = "\xEF\xBF\xBD";  // U+FFFD

// Expected text for n separate replacements; the count matters, since merging adjacent errors into
// one U+FFFD would be wrong.
std::string rep(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += R;
  return out;
}

struct LossyCase {
  std::string label;
  Bytes input;
  std::string expected;
  // Byte offset of the first ill-formed sequence, or the input size if there is none.
  size_t valid_up_to;
};

// The examples of the Unicode standard for U+FFFD substitution of maximal subparts, plus
// the boundaries of each lead byte's ranges.
TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  const std::vector<LossyCase> cases = {
      {"empty", {}, "", 0},
      {"ascii", {'a', 'b'}, "ab", 2},
      {"two, three and four byte forms", {0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80},
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 9},
      {"U+FFFF and U+10FFFF are valid", {0xEF, 0xBF, 0xBF, 0xF4, 0x8F, 0xBF, 0xBF}, "\xEF\xBF\xBF\xF4\x8F\xBF\xBF", 7},
      {"standard example: truncated sequences",
       {0x61, 0xF1, 0x80, 0x80, 0xE1, 0x80, 0xC2, 0x62, 0x80, 0x63, 0x80, 0xBF, 0x64},
       "a" + rep(3) + "b" + rep(1) + "c" + rep(2) + "d", 1},
      {"standard example: non-shortest forms", {0xC0, 0xAF, 0xE0, 0x80, 0xBF, 0xF0, 0x81, 0x82, 0x41}, rep(8) + "A", 0},
      {"standard example: surrogates", {0xED, 0xA0, 0x80, 0xED, 0xBF, 0xBF, 0xED, 0xAF, 0x41}, rep(8) + "A", 0},
      {"standard example: beyond U+10FFFF", {0xF4, 0x91, 0x92, 0x93, 0xFF, 0x41, 0x80, 0xBF, 0x42},
       rep(5) + "A" + rep(2) + "B", 0},
      {"standard example: prefixes of valid sequences", {0xE1, 0x80, 0xE2, 0xF0, 0x91, 0x92, 0xF1, 0xBF, 0x41},
       rep(4) + "A", 0},
      {"lone continuation byte", {'x', 0x80, 'y'}, "x" + rep(1) + "y", 1},
      {"truncated at the end", {'x', 0xF0, 0x9F, 0x98}, "x" + rep(1), 1},
      {"C1 is never a lead byte", {0xC1, 0xBF}, rep(2), 0},
      {"F5 and above are never lead bytes", {0xF5, 0x80, 0x80, 0x80}, rep(4), 0},
      {"five-byte form", {0xF8, 0x88, 0x80, 0x80, 0x80}, rep(5), 0},
      {"FE and FF", {0xFE, 0xFF}, rep(2), 0},
      {"E0 needs A0..BF next", {0xE0, 0x9F, 0xBF}, rep(3), 0},
      {"ED allows 80..9F next", {0xED, 0x9F, 0xBF}, "\xED\x9F\xBF", 3},
      {"F0 needs 90..BF next", {0xF0, 0x8F, 0xBF, 0xBF}, rep(4), 0},
      {"F4 allows 80..8F next", {0xF4, 0x90, 0x80, 0x80}, rep(4), 0},
      {"invalid after a long ASCII run", Bytes{'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 0xFF}, "aaaaaaaaa" + rep(1),
       9},
  };
  // In the truncated example, F1 80 80, E1 80 and C2 are each a cut-off prefix of a valid sequence
  // and give one U+FFFD apiece, hence rep(3) before "b". In the surrogate example ED can't be
  // followed by A0, so no prefix forms and the eight bytes before "A" are replaced singly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(utf8_lossy(std::span<const uint8_t>(c.input)), c.expected);
    EXPECT_EQ(utf8_valid_up_to(c.input), c.valid_up_to);
    // Empty input counts as valid, as 0 equals its size.
    EXPECT_EQ(utf8_valid(c.input), c.valid_up_to == c.input.size());
  }
}

TEST(Utf8, NextDecodesScalarValues) {
  const Bytes euro = {0xE2, 0x82, 0xAC};
  Utf8Step s = utf8_next(euro);
  EXPECT_TRUE(s.valid);
  EXPECT_EQ(s.cp, U'\u20AC');
  EXPECT_EQ(s.len, 3u);
}

TEST(Utf8, AppendWritesEveryLengthAndReplacesNonScalars) {
  std::string out;
  // These take one, two, three and four bytes in turn.
  for (char32_t cp : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600'}) utf8_append(out, cp);
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  out.clear();
  // A surrogate and the first value past U+10FFFF are each written as one U+FFFD instead of being
  // encoded or skipped.
  utf8_append(out, 0xD800);
  utf8_append(out, 0x110000);
  EXPECT_EQ(out, rep(2));
}

}  // namespace
}  // namespace vorn
