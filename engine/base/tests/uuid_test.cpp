/*
 * Covers making, printing and parsing UUIDs, and their view as two 64-bit halves. Parsing takes
 * only the hyphenated 36-character form, in either letter case, while printing gives lower case.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "base/error.h"

namespace vorn {
namespace {

TEST(Uuid, V4HasVersionAndVariantBitsAndDiffers) {
  std::unordered_set<Uuid> seen;
  for (int i = 0; i < 1000; ++i) {
    const Uuid u = Uuid::new_v4();
    ASSERT_EQ(u.version(), 4);
    // The top two bits of byte 8 must be 10, which limits its first hex digit to 8, 9, a or b.
    // That digit is at text index 19, after sixteen digits and three hyphens.
    ASSERT_EQ(u.bytes()[8] & 0xC0, 0x80);
    const std::string text = u.to_string();
    ASSERT_EQ(text[14], '4');
    ASSERT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos);
    seen.insert(u);
  }
  // A repeated value would leave the set smaller than 1000.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, NilIsAllZero) {
  const Uuid nil;
  EXPECT_TRUE(nil.is_nil());
  EXPECT_EQ(nil.to_string(), "00000000-0000-0000-0000-000000000000");
  EXPECT_FALSE(Uuid::new_v4().is_nil());
}

TEST(Uuid, TextRoundTripsInLowerCase) {
  const Uuid u = Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8");
  EXPECT_EQ(u.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(fmt::format("{}", u), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(Uuid::parse(u.to_string()), u);
  EXPECT_EQ(u.bytes()[0], 0x67);
  EXPECT_EQ(u.bytes()[15], 0xC8);
}

TEST(Uuid, HalvesAreBigEndian) {
  const Uuid u = Uuid::parse("00000000-0000-0001-0000-00000000012c");
  // The first eight bytes form the high half, most significant first; 0x12c in the last bytes is
  // 300.
  EXPECT_EQ(u.high_u64(), 1u);
  EXPECT_EQ(u.low_u64(), 300u);
  EXPECT_EQ(Uuid::from_u64_pair(1, 300), u);
}

TEST(Uuid, ParseRejectsOtherForms) {
  const struct {
    std::string label;
    std::string_view text;
  } cases[] = {
      {"empty", ""},
      {"no hyphens", "67e5504410b1426f9247bb680e5fe0c8"},
      {"braces", "{67e55044-10b1-426f-9247-bb680e5fe0c8}"},
      {"hyphen moved", "67e5504-410b1-426f-9247-bb680e5fe0c8"},
      {"non-hex digit", "67e55044-10b1-426f-9247-bb680e5fe0cg"},
      {"one digit short", "67e55044-10b1-426f-9247-bb680e5fe0c"},
      {"trailing blank", "67e55044-10b1-426f-9247-bb680e5fe0c8 "},
      {"sign inside a group", "67e55044-+0b1-426f-9247-bb680e5fe0c8"},
  };
  // The moved hyphen and the sign keep the length at 36, so a length check alone wouldn't reject
  // them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(Uuid::try_parse(c.text).has_value());
  }
  // The throwing form reports InvalidInput and quotes the text.
  try {
    Uuid::parse("abc");
    ADD_FAILURE() << "parsed";
  } catch (const IoError& e) {
    EXPECT_EQ(e.code(), IoErrorKind::InvalidInput);
    EXPECT_EQ(e.message(), "invalid UUID text \"abc\"");
  }
}

}  // namespace
}  // namespace vorn
