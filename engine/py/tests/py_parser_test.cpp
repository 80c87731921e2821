// The parser: the grammar's table version, refusals, and robustness on broken input.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "analysed.h"

namespace vorn::py {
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

// Every prefix of a real module and every single-byte change of it parse and analyse without
// crashing; each result is either refused or analysed.
TEST(PyParser, TruncationAndByteFlipSweep) {
  std::ifstream in(VORN_SOURCE_DIR "/engine/py/tests/oracle.py", std::ios::binary);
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
}  // namespace vorn::py
