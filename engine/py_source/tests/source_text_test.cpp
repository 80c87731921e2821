// Encoding declarations and the text a module is analysed as.
#include <gtest/gtest.h>

#include "py_source/source_text.h"

namespace vorn::py_source {
namespace {

TEST(SourceText, DeclaredEncoding) {
  const struct {
    const char* label;
    std::string raw;
    std::optional<std::string> encoding;
  } cases[] = {
      {"none", "x = 1\n", std::nullopt},
      {"emacs style", "# -*- coding: latin-1 -*-\n", "iso-8859-1"},
      {"vim style on the second line", "#!/usr/bin/env python\n# vim: set fileencoding=cp1252 :\n", "cp1252"},
      {"after a blank line", "\n# coding: koi8_r\n", "koi8-r"},
      {"second line after code", "x = 1\n# coding: latin-1\n", std::nullopt},
      {"third line", "#\n#\n# coding: latin-1\n", std::nullopt},
      {"not a comment", "s = '# coding: latin-1'\n", std::nullopt},
      {"utf-8 spellings", "# coding: UTF_8\n", "utf-8"},
      {"utf-8 with a suffix", "# coding: utf-8-unix\n", "utf-8"},
      {"latin-1 spellings", "# coding: ISO_Latin_1\n", "iso-8859-1"},
      {"after a byte-order mark", "\xef\xbb\xbf# coding: utf-8\n", "utf-8"},
      {"carriage return lines", "#!python\r# coding: latin-1\r", "iso-8859-1"},
      {"the word without a name", "# coding: \n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(declared_encoding(c.raw), c.encoding);
  }
}

TEST(SourceText, Decode) {
  EXPECT_EQ(decode_source("# coding: latin-1\ns = '\xe9'\n"), "# coding: latin-1\ns = '\xc3\xa9'\n");
  EXPECT_EQ(decode_source("# coding: cp1252\ns = '\x80'\n"), "# coding: cp1252\ns = '\xe2\x82\xac'\n");
  EXPECT_EQ(decode_source("# coding: shift_jis\ns = '\x82\xa0'\n"), "# coding: shift_jis\ns = '\xe3\x81\x82'\n");
  // Nothing to do: no declaration, UTF-8, only ASCII, or a byte-order mark.
  EXPECT_EQ(decode_source("s = '\xc3\xa9'\n"), std::nullopt);
  EXPECT_EQ(decode_source("# coding: utf-8\ns = '\xc3\xa9'\n"), std::nullopt);
  EXPECT_EQ(decode_source("# coding: latin-1\ns = 'e'\n"), std::nullopt);
  EXPECT_EQ(decode_source("\xef\xbb\xbf# coding: latin-1\ns = '\xc3\xa9'\n"), std::nullopt);
  // Left as they are (the parser then refuses what is not UTF-8): unknown encodings and bytes
  // the encoding does not decode.
  EXPECT_EQ(decode_source("# coding: no-such-codec\ns = '\xe9'\n"), std::nullopt);
  EXPECT_EQ(decode_source("# coding: ascii\ns = '\xe9'\n"), std::nullopt);
}

// Every prefix and every byte flip of declared sources decodes or is left alone.
TEST(SourceText, TruncationAndByteFlipSweep) {
  for (const std::string src : {"# coding: latin-1\nn\xe9 = '\xe9\xe8'\n", "# coding: shift_jis\ns = '\x82\xa0\x82\xa2'\n",
                                "# coding: utf-16\ns = '\xff\xfe'\n"}) {
    for (size_t n = 0; n <= src.size(); ++n) {
      const std::optional<std::string> text = decode_source(src.substr(0, n));
      if (text) EXPECT_FALSE(text->empty());
    }
    for (size_t i = 0; i < src.size(); ++i) {
      std::string flipped = src;
      flipped[i] = static_cast<char>(flipped[i] ^ 0xa5);
      (void)decode_source(flipped);
    }
  }
}

}  // namespace
}  // namespace vorn::py_source
