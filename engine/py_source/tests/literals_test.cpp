// Literal values as the interpreter reads them.
#include <gtest/gtest.h>

#include "py_source/literals.h"

namespace vorn::py_source {
namespace {

TEST(Literals, DecodeStrings) {
  // The body is the text between the quotes, and an empty value means that decoding must fail. The
  // octal case gives its length because the expected text contains a zero byte, which would
  // otherwise end it early.
  const struct {
    const char* label;
    std::string_view body;
    bool raw, bytes, braces;
    std::optional<std::string> value;
  } cases[] = {
      {"simple escapes", "\\n\\t\\\\\\'\\\"\\a", false, false, false, std::string("\n\t\\'\"\a")},
      {"octal", "\\101\\0\\7", false, false, false, std::string("A\0\a", 3)},
      {"hex", "\\x41", false, false, false, std::string("A")},
      {"short hex", "\\x4", false, false, false, std::nullopt},
      {"unicode", "\\u00e9\\U0001F600", false, false, false, std::string("\xc3\xa9\xf0\x9f\x98\x80")},
      {"beyond unicode", "\\U00110000", false, false, false, std::nullopt},
      {"name", "\\N{LATIN SMALL LETTER E WITH ACUTE}", false, false, false, std::string("\xc3\xa9")},
      {"unknown name", "\\N{NOT A NAME}", false, false, false, std::nullopt},
      {"unknown escape kept", "\\d", false, false, false, std::string("\\d")},
      {"line continuation", "a\\\nb", false, false, false, std::string("ab")},
      {"crlf newline", "a\r\nb\rc", false, false, false, std::string("a\nb\nc")},
      {"raw", "\\n\\'", true, false, false, std::string("\\n\\'")},
      {"bytes keep \\u", "\\u0041\\xff", false, true, false, std::string("\\u0041\xff")},
      {"bytes non-ascii", "\xc3\xa9", false, true, false, std::nullopt},
      {"f-string braces", "{{x}}", false, false, true, std::string("{x}")},
      {"lone surrogate", "\\ud800", false, false, false, std::string("\xed\xa0\x80")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string out;
    // The output is compared only after a success, so its content after a failure is left open.
    const bool ok = decode_literal(c.body, c.raw, c.bytes, c.braces, out);
    EXPECT_EQ(ok, c.value.has_value());
    if (ok && c.value) {
      EXPECT_EQ(out, *c.value);
    }
  }
}

TEST(Literals, Numbers) {
  EXPECT_EQ(normalize_int("0x10"), "16");
  EXPECT_EQ(normalize_int("1_000"), "1000");
  // The largest value that fits in 64 unsigned bits. The next line is one more and must not wrap
  // to 0.
  EXPECT_EQ(normalize_int("18446744073709551615"), "18446744073709551615");
  // Beyond 64 bits: the value's decimal digits too.
  EXPECT_EQ(normalize_int("18446744073709551616"), "18446744073709551616");
  EXPECT_EQ(normalize_int("0x1_0000_0000_0000_0000"), "18446744073709551616");
  EXPECT_EQ(normalize_int("0X56BC75E2D63100000"), "100000000000000000000");
  // Thirty octal sevens are 90 one bits, which is 2 to the power 90 minus 1.
  EXPECT_EQ(normalize_int("0o" + std::string(30, '7')), "1237940039285380274899124223");
  EXPECT_EQ(normalize_int("000"), "0");
  // Past 10,000 digits a power-of-two base is kept (lowercase, without leading zeros).
  EXPECT_EQ(normalize_int("0X00" + std::string(10001, 'F')), "0x" + std::string(10001, 'f'));
  // The limit applies to the digits as written: 10,000 hexadecimal digits are still converted,
  // although the result has 12,042 decimal ones.
  EXPECT_EQ(normalize_int("0x" + std::string(10000, 'f')).value().size(), 12042u);
  EXPECT_EQ(normalize_int("0xg"), std::nullopt);
  EXPECT_EQ(normalize_float("1."), "1.0");
  EXPECT_EQ(normalize_float("1e3"), "1000.0");
  // Small values are written out in full, without an exponent.
  EXPECT_EQ(normalize_float("1e-7"), "0.0000001");
  EXPECT_EQ(normalize_float("0.1"), "0.1");
  // A literal too large for a double becomes infinity and is not refused.
  EXPECT_EQ(normalize_float("1e400"), "inf");
  // The real part is always spelled out, and the suffix becomes lower case.
  EXPECT_EQ(normalize_imaginary("3j"), "0+3j");
  EXPECT_EQ(normalize_imaginary("1.5J"), "0+1.5j");
}

TEST(Literals, Prefixes) {
  // Letter case and order do not matter, but bytes cannot combine with f, u cannot combine with r,
  // and no letter may repeat.
  EXPECT_TRUE(parse_prefix("Rb").raw);
  EXPECT_TRUE(parse_prefix("Rb").bytes);
  EXPECT_TRUE(parse_prefix("fR").valid);
  EXPECT_FALSE(parse_prefix("bf").valid);
  EXPECT_FALSE(parse_prefix("ur").valid);
  EXPECT_FALSE(parse_prefix("rr").valid);
}

TEST(Literals, Identifiers) {
  // Names are compared in compatibility-normalized form, as Python does, so a ligature and its
  // plain letters are the same name. Invalid UTF-8 gives no name.
  EXPECT_EQ(normalize_identifier("abc"), "abc");
  EXPECT_EQ(normalize_identifier("\xe2\x84\x8c"), "H");  // black-letter H
  EXPECT_EQ(normalize_identifier("\xef\xac\x81le"), "file");  // fi ligature
  EXPECT_EQ(normalize_identifier("a\xe2\x82\xac"), std::nullopt);  // euro sign is no identifier part
  EXPECT_EQ(normalize_identifier("\xff"), std::nullopt);
}

}  // namespace
}  // namespace vorn::py_source
