// The terminal filter and line splitter, fed from memory in chosen pieces.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/log.h"
#include "infra/pty_logger.h"

namespace vorn::infra {
namespace {

using Lines = std::vector<std::string>;

// Feeds the pieces one fill each; returns the delivered lines.
Lines feed(const std::vector<std::string>& pieces, StreamBuffer* keep = nullptr) {
  Lines lines;
  PtyReader reader([&](std::string l) { lines.push_back(std::move(l)); });
  StreamBuffer local;
  StreamBuffer& buf = keep ? *keep : local;
  for (const std::string& p : pieces) {
    size_t off = 0;
    while (off < p.size()) {  // a piece larger than the free space takes several reads
      buf.fill([&](std::span<uint8_t> out) {
        size_t n = std::min(out.size(), p.size() - off);
        std::memcpy(out.data(), p.data() + off, n);
        off += n;
        return static_cast<ssize_t>(n);
      });
      reader.process_data(buf);
    }
  }
  return lines;
}

Lines feed1(const std::string& s) { return feed({s}); }

TEST(TerminalFilter, Table) {
  struct Case {
    const char* label;
    std::string in;
    Lines want;
  };
  const std::string E = "\x1b";
  const Case cases[] = {
      {"CR LF is one break", "a\r\nb\n", {"a", "b"}},
      {"empty lines never delivered", "\n\n\r\rx\n\n", {"x"}},
      {"unterminated line is held", "a\nb", {"a"}},
      {"colour kept", "x" + E + "[31mred" + E + "[0m\n", {"x" + E + "[31mred" + E + "[0m"}},
      {"erase line splits", "ab" + E + "[2Kcd\n", {"ab", "cd"}},
      {"erase display splits", "ab" + E + "[Jcd\n", {"ab", "cd"}},
      {"cursor movement removed", "a" + E + "[10;5Hb" + E + "[3Ac\n", {"abc"}},
      {"modes and saves removed", "a" + E + "[?25lb" + E + "[?25h" + E + "[sc" + E + "[u" + E + "[2fd\n", {"abcd"}},
      {"unknown control sequence shown", "a" + E + "[5X\n", {"a{UNKNOWN_ESCAPE: \"\\u{1b}[5X\"}"}},
      {"unknown escape shown", "a" + E + "cb\n", {"a{UNKNOWN_ESC_c}b"}},
      {"charset kept or dropped", E + "(Ba" + E + ")0b" + E + "(Zc\n", {E + "(Ba" + E + ")0bc"}},
      {"save and restore cursor dropped", "a" + E + "7b" + E + "8c\n", {"abc"}},
      {"index, next line, reverse index break", "a" + E + "Db" + E + "Ec" + E + "Md\n", {"a", "b", "c", "d"}},
      {"window title (BEL) removed", E + "]0;title\x07" + "x\n", {"x"}},
      {"window title (ESC \\) removed", "x" + E + "]2;t" + E + "\\y\n", {"xy"}},
      {"colour before any text opens the next line", "a\n" + E + "[1m\nb\n", {"a", E + "[1mb"}},
      {"invalid UTF-8 replaced", "a\xff" "b\n", {"a\xEF\xBF\xBD" "b"}},
      {"unknown escape with a high byte", "a" + E + "\xe9\n", {"a{UNKNOWN_ESC_\xC3\xA9}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(feed1(c.in), c.want);
  }
}

// Every way to cut the same bytes into two or three reads gives the lines of one read.
TEST(TerminalFilter, EverySplitGivesTheSameLines) {
  const std::string E = "\x1b";
  const std::string inputs[] = {
      "ab\r\ncd" + E + "[31mef" + E + "[0m\n" + E + "]0;t\x07" + "g" + E + "]1;u" + E + "\\h" + E + "(Bi" + E +
          "[2Kj" + E + "[5Xk" + E + "cl\n",
      "x" + E + "[10;20H" + E + "7" + E + "8y\r" + E + "(0z" + E + ")q\n" + E + "D",
  };
  for (const std::string& in : inputs) {
    Lines whole = feed1(in);
    ASSERT_FALSE(whole.empty());
    for (size_t i = 0; i <= in.size(); ++i) {
      for (size_t j = i; j <= in.size(); ++j) {
        SCOPED_TRACE(::testing::Message() << "split at " << i << " and " << j);
        ASSERT_EQ(feed({in.substr(0, i), in.substr(i, j - i), in.substr(j)}), whole);
      }
    }
  }
}

TEST(TerminalFilter, SplitSequenceIsHandledOnceAndTextBeforeItOnce) {
  EXPECT_EQ(feed({"abc\x1b[3", "1mdef\n"}), (Lines{"abc\x1b[31mdef"}));
  EXPECT_EQ(feed({"abc\x1b", "[2Kdef\n"}), (Lines{"abc", "def"}));
}

// A line without breaks is delivered in pieces of at most kMaxLine bytes.
TEST(TerminalFilter, LongLineIsDeliveredAtTheLimit) {
  const size_t max = PtyReader::kMaxLine;
  Lines lines = feed1(std::string(2 * max + 10, 'a') + "\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), max);
  EXPECT_EQ(lines[1].size(), max);
  EXPECT_EQ(lines[2], std::string(10, 'a'));

  // A two-byte character across the limit moves whole to the next line.
  std::string text = std::string(max - 1, 'b') + "\xC3\xA9" + "c\n";
  lines = feed1(text);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(max - 1, 'b'));
  EXPECT_EQ(lines[1], "\xC3\xA9" "c");

  // Held back without a break it still comes out once the limit is reached, in any split.
  lines = feed({std::string(max / 2, 'x'), std::string(max / 2, 'x'), "tail"});
  EXPECT_EQ(lines, (Lines{std::string(max, 'x')}));
}

// Unterminated sequences are dropped at kMaxSequence and the buffer stays at one allocation.
TEST(TerminalFilter, UnterminatedSequencesAreCutAndTheBufferStaysBounded) {
  const size_t cap = PtyReader::kMaxSequence;
  struct Case {
    const char* label;
    std::string seq_start;
  };
  const Case cases[] = {{"window title", "\x1b]0;"}, {"control sequence", "\x1b[1;"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string body = c.seq_start + std::string(cap - c.seq_start.size(), c.seq_start[1] == ']' ? 't' : '9');
    std::string in = body + "99tail\nnext\n";  // bytes past the limit read as text
    Lines whole = feed1(in);
    EXPECT_EQ(whole, (Lines{"99tail", "next"}));
    // Fed in small reads the sequence waits until it reaches the limit, with the same lines.
    std::vector<std::string> pieces;
    for (size_t i = 0; i < in.size(); i += 1000) pieces.push_back(in.substr(i, 1000));
    EXPECT_EQ(feed(pieces), whole);
  }
  // A megabyte of one unterminated title never grows the buffer past its first allocation.
  log::CaptureSink logs;
  StreamBuffer buf;
  std::vector<std::string> pieces{"\x1b]0;"};
  for (int i = 0; i < 64; ++i) pieces.push_back(std::string(16384, 'x'));
  Lines lines = feed(pieces, &buf);
  EXPECT_EQ(buf.capacity(), 2 * StreamBuffer::kChunk);
  EXPECT_TRUE(logs.messages(log::Level::Warning).empty());
  size_t total = 0;
  for (const auto& l : lines) total += l.size();
  EXPECT_EQ(total, 64 * 16384 + 4 - cap - (64 * 16384 + 4 - cap) % PtyReader::kMaxLine);
}

TEST(StreamBuffer, ReadErrorsAndEndOfFile) {
  StreamBuffer buf;
  try {
    buf.fill([](std::span<uint8_t>) { return ssize_t{0}; });
    FAIL();
  } catch (const IoError& e) {
    EXPECT_EQ(e.code(), IoErrorKind::UnexpectedEof);
    EXPECT_EQ(e.message(), "EOF");
  }
  try {
    buf.fill([](std::span<uint8_t>) {
      errno = EAGAIN;
      return ssize_t{-1};
    });
    FAIL();
  } catch (const IoError& e) {
    EXPECT_EQ(e.code(), IoErrorKind::WouldBlock);
  }
  EXPECT_EQ(buf.capacity(), 2 * StreamBuffer::kChunk);  // the first fill allocates silently
}

}  // namespace
}  // namespace vorn::infra
