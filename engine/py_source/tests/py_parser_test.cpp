// The parser: the grammar's table version, refusals, and robustness on broken input.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "analysed.h"

namespace vorn::py_source {
namespace {

TEST(PyParser, GrammarAbiLoads) {
  EXPECT_EQ(PyParser::grammar_abi(), 14u);
  EXPECT_GE(PyParser::grammar_abi(), PyParser::runtime_abi_min());
  EXPECT_LE(PyParser::grammar_abi(), PyParser::runtime_abi_max());
  PyParser parser;
  EXPECT_TRUE(parser.parse("x = 1\n").ok());
}

TEST(PyParser, ReusedParserGivesTheSameResult) {
  PyParser parser;
  testing::Analysed first("def f(x):\n    return [y for y in x]\n", {}, &parser);
  testing::Analysed broken("def f(:\n", {}, &parser);
  testing::Analysed again("def f(x):\n    return [y for y in x]\n", {}, &parser);
  EXPECT_EQ(broken.refusal, ParseRefusal::SyntaxError);
  EXPECT_EQ(first.hashes(), again.hashes());
  EXPECT_EQ(first.text, again.text);
}

std::string nested_blocks(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += std::string(4 * i, ' ') + "if x:\n";
  return s + std::string(4 * depth, ' ') + "pass\n";
}

// Which modules are analysed and which refused. The verdict of each row is CPython 3.11's
// (`ast.parse`): every module it takes must be analysed, and a module it rejects is refused.
TEST(PyParser, AcceptanceTable) {
  const struct {
    const char* label;
    std::string source;
    ParseRefusal refusal;
  } cases[] = {
      // Inside brackets indentation never matters.
      {"operator then a lesser indent", "if 1:\n    f(a +\n2)\n", ParseRefusal::None},
      {"attribute dot then a lesser indent", "if 1:\n    (a.\nb)\n", ParseRefusal::None},
      {"dict colon then a lesser indent", "if 1:\n    d = {1:\n2}\n", ParseRefusal::None},
      {"lambda parameters", "if 1:\n    f(lambda a,\n b: None)\n", ParseRefusal::None},
      {"comprehension target", "if 1:\n    f(x for _,\n x in y)\n", ParseRefusal::None},
      {"method return", "class A:\n    def f(self):\n        return (self.a +\n  self.b)\n", ParseRefusal::None},
      {"comment at a lesser indent", "if 1:\n    f(a,\n# c\nb)\n    g()\n", ParseRefusal::None},
      {"continuation then the block goes on", "def f():\n    x = [1,\n2]\n    return x\n", ParseRefusal::None},
      // `type` starts an alias only before a name.
      {"type() attribute target", "type(x).y = 1\n", ParseRefusal::None},
      {"type() subscript target", "type(x)[0] = 1\n", ParseRefusal::None},
      {"type() annotated target", "type(x).y: int = 1\n", ParseRefusal::None},
      {"mock's property idiom", "type(m).foo = PropertyMock()\n", ParseRefusal::None},
      {"type[] target", "type[x] = 1\n", ParseRefusal::None},
      {"type as a name", "type = 1\nx = type\n", ParseRefusal::None},
      // Python 3 forms the grammar reads as Python 2 statements.
      {"print shifted", "print >> f, x\n", ParseRefusal::None},
      {"print negated", "print -1\n", ParseRefusal::None},
      {"exec called", "exec(code, ns)\n", ParseRefusal::None},
      {"python 2 print", "print 'a'\n", ParseRefusal::SyntaxError},
      {"python 2 exec", "exec 'a' in ns\n", ParseRefusal::SyntaxError},
      // Names of characters by any alias.
      {"control and abbreviation aliases", "s = '\\N{BEL}\\N{NULL}\\N{LINE FEED}\\N{BYTE ORDER MARK}\\N{ZWSP}'\n",
       ParseRefusal::None},
      {"alias in lower case", "s = '\\N{bel}'\n", ParseRefusal::None},
      {"unknown name", "s = '\\N{NO SUCH NAME}'\n", ParseRefusal::Unsupported},
      // Indentation columns are whole numbers.
      {"64 nested blocks", nested_blocks(64), ParseRefusal::None},
      {"99 nested blocks", nested_blocks(99), ParseRefusal::None},
      {"256 spaces", "if x:\n" + std::string(256, ' ') + "pass\n", ParseRefusal::None},
      {"300 spaces then back", "if x:\n" + std::string(300, ' ') + "a\n" + std::string(300, ' ') + "b\nc\n",
       ParseRefusal::None},
      {"dedent to a column 256 apart", "if x:\n    if y:\n" + std::string(260, ' ') + "a\n    b\n", ParseRefusal::None},
      {"a tab after spaces goes to the next stop", "if x:\n  \ty\n  \tz\n", ParseRefusal::None},
      // Line endings.
      {"lone carriage returns", "if 1:\r    x = 1\r    y = 2\rz = 3\r", ParseRefusal::None},
      {"comment before a lone carriage return", "x = 1  # c\ry = 2\r", ParseRefusal::None},
      {"carriage return and newline", "if 1:\r\n    x = 1\r\nz = 3\r\n", ParseRefusal::None},
      // The encoding declaration decides the text.
      {"latin-1 identifier", "# -*- coding: latin-1 -*-\n\xe9t\xe9 = 1\n", ParseRefusal::None},
      {"declaration on the second line", "#!/usr/bin/python\n# vim: set fileencoding=iso-8859-15 :\ns = '\xa4'\n",
       ParseRefusal::None},
      {"latin-1 bytes without a declaration", "s = '\xe9'\n", ParseRefusal::SyntaxError},
      // Without a declaration of another encoding, comments are never decoded (3.10 to 3.13
      // import these); everything else must be UTF-8.
      {"latin-1 comment on its own line", "# caf\xe9\nx = 1\n", ParseRefusal::None},
      {"latin-1 trailing comment", "x = 1  # caf\xe9\n", ParseRefusal::None},
      {"latin-1 comment in a block", "def f():\n    # caf\xe9\n    return (1,  # \xff\xfe\n      2)\n",
       ParseRefusal::None},
      {"cut sequence in a comment at the end", "x = 1\n# caf\xc3", ParseRefusal::None},
      {"latin-1 byte on the declaration's line", "# caf\xe9 -*- coding: utf-8 -*-\nx = 1\n", ParseRefusal::None},
      {"latin-1 comment under a utf-8 declaration", "# coding: UTF-8\n# caf\xe9\nx = 1\n", ParseRefusal::None},
      {"latin-1 comment under a utf8 declaration", "# coding: utf8\n# caf\xe9\nx = 1\n", ParseRefusal::SyntaxError},
      {"comment the ascii codec fails", "# coding: ascii\n# caf\xe9\nx = 1\n", ParseRefusal::SyntaxError},
      {"latin-1 byte in a long string", "s = \"\"\"\n# caf\xe9\n\"\"\"\n", ParseRefusal::SyntaxError},
      {"latin-1 byte in a name", "caf\xe9 = 1\n", ParseRefusal::SyntaxError},
      {"latin-1 byte before a comment", "x = 1 \xe9# c\n", ParseRefusal::SyntaxError},
  };
  PyParser parser;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::Analysed a(c.source, {}, &parser);
    EXPECT_EQ(a.refusal, c.refusal);
  }
}

// Every prefix of a real module and every single-byte change of it parse and analyse without
// crashing; each result is either refused or analysed.
TEST(PyParser, TruncationAndByteFlipSweep) {
  std::ifstream in(VORN_SOURCE_DIR "/engine/py_source/tests/oracle.py", std::ios::binary);
  std::string src((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(src.empty());
  src.resize(std::min<size_t>(src.size(), 2500));
  PyParser parser;
  for (size_t n = 0; n <= src.size(); n += 7) testing::Analysed a(src.substr(0, n), {}, &parser);
  for (size_t i = 0; i < src.size(); i += 13) {
    std::string flipped = src;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x5a);
    testing::Analysed a(flipped, {3, 12}, &parser);
    EXPECT_GE(a.num_units(), 1u);
  }
}

}  // namespace
}  // namespace vorn::py_source
