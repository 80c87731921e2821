/*
 * Checks Base64 encoding and decoding over four configurations: the standard and URL-safe
 * alphabets, each with and without padding. Known vectors and a round trip cover valid data, and a
 * table of malformed texts fixes the error kind and exact message for each fault.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/error.h"

namespace vorn {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base64, Rfc4648Vectors) {
  const struct {
    std::string_view plain, padded, unpadded;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    // None of these vectors uses symbols 62 or 63, so both alphabets must give the same text.
    for (auto config : {kBase64Standard, kBase64UrlSafe}) {
      EXPECT_EQ(base64_encode(c.plain, config), c.padded);
      EXPECT_EQ(base64_decode(c.padded, config), bytes_of(c.plain));
    }
    for (auto config : {kBase64StandardNoPad, kBase64UrlSafeNoPad}) {
      EXPECT_EQ(base64_encode(c.plain, config), c.unpadded);
      EXPECT_EQ(base64_decode(c.unpadded, config), bytes_of(c.plain));
    }
  }
}

TEST(Base64, AlphabetsDifferInTheLastTwoSymbols) {
  // In groups of six bits these bytes read 62, 63, 62, 63, the two values on which the alphabets
  // disagree.
  const Bytes b = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(base64_encode(b, kBase64Standard), "+/+/");
  EXPECT_EQ(base64_encode(b, kBase64UrlSafe), "-_-_");
  EXPECT_EQ(base64_decode("-_-_", kBase64UrlSafe), b);
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  Bytes b;
  for (int len = 0; len < 300; ++len) {
    for (auto config : {kBase64Standard, kBase64StandardNoPad, kBase64UrlSafe, kBase64UrlSafeNoPad}) {
      ASSERT_EQ(base64_decode(base64_encode(b, config), config), b) << len;
    }
    // Appending after the checks makes the first round test empty input. Since 7 is odd, the first
    // 256 appended bytes take every value once.
    b.push_back(static_cast<uint8_t>(len * 7 + 13));
  }
}

// The messages also settle which fault is reported when a text has several: "Zg=" counts as a
// wrong length, not as wrong padding. Offsets start at zero. In "Zh==" the second symbol is 33,
// whose low four bits belong to no byte and must be zero; "Zg==" has 32 there and is valid.
TEST(Base64, StrictDecodingRejects) {
  const struct {
    std::string label;
    std::string_view text;
    Base64Config config;
    std::string message;
  } cases[] = {
      {"padded text not a multiple of 4", "Zg=", kBase64Standard, "invalid Base64 length"},
      {"padding missing", "Zg", kBase64Standard, "invalid Base64 length"},
      {"one symbol left over", "Zm9vY", kBase64StandardNoPad, "invalid Base64 length"},
      {"padding where none is allowed", "Zg==", kBase64StandardNoPad, "invalid Base64 padding"},
      {"three padding symbols", "Z===", kBase64Standard, "invalid Base64 padding"},
      {"padding only", "====", kBase64Standard, "invalid Base64 padding"},
      {"one = after three symbols", "Zm8=", kBase64StandardNoPad, "invalid Base64 padding"},
      {"too little padding", "Zg=A", kBase64Standard, "invalid Base64 padding"},
      {"padding in the middle", "Zg==Zm9v", kBase64Standard, "invalid Base64 padding"},
      {"symbol outside the alphabet", "Zm9v!A==", kBase64Standard, "invalid Base64 symbol 0x21 at offset 4"},
      {"URL-safe symbol in standard text", "-_8=", kBase64Standard, "invalid Base64 symbol 0x2d at offset 0"},
      {"standard symbol in URL-safe text", "+/8=", kBase64UrlSafe, "invalid Base64 symbol 0x2b at offset 0"},
      {"line break", "Zm9v\nYmF", kBase64StandardNoPad, "invalid Base64 symbol 0x0a at offset 4"},
      {"non-zero bits after one byte", "Zh==", kBase64Standard, "invalid Base64 trailing bits"},
      {"non-zero bits after two bytes", "Zm9=", kBase64Standard, "invalid Base64 trailing bits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      base64_decode(c.text, c.config);
      // Reached only when decoding returns normally; the failure is non-fatal, so the remaining
      // rows still run.
      ADD_FAILURE() << "decoded";
    } catch (const IoError& e) {
      EXPECT_EQ(e.code(), IoErrorKind::InvalidData);
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

}  // namespace
}  // namespace vorn
