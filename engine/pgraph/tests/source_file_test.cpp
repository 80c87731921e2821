/*
 * Checks how source text is cut into lines and how byte offsets become line and column pairs and
 * printable ranges. Most cases build a SourceFile from text in memory, so exact bytes, line
 * endings included, can be given; one test goes through real files and the errors of reading them.
 * Lines count from 1 and columns from 0, in bytes, and the range strings rest on the same offset
 * lookup as the line and column cases.
 */
#include "pgraph/source_file.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/error.h"
#include "base/fmt_util.h"

namespace vorn::pgraph {
namespace {

// A line start is recorded when a byte follows the line end, so "x\n" has one line and empty text
// none. In the last case the ends at 1, 3, 4, 6-7 and 8 give starts 2, 4, 5, 8 and 9; the pair at
// 6-7 counts once.
TEST(SourceFile, LineTable) {
  struct Case {
    const char* label;
    std::string text;
    std::vector<uint32_t> starts;
  } cases[] = {
      {"empty text has no lines", "", {}},
      {"a, newline, b", "a\nb", {0, 2}},
      {"trailing newline adds no line", "x\n", {0}},
      {"blank lines", "\n\n", {0, 1}},
      {"carriage return and newline end one line", "a\r\nb\r\n", {0, 3}},
      {"a carriage return alone ends a line", "a\rb\r\rc\r\n\rd", {0, 2, 4, 5, 8, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SourceFile f = SourceFile::from_text("m.py", c.text);
    std::vector<uint32_t> got;
    for (SourceOffset o : f.line_starts()) got.push_back(o.value);
    EXPECT_EQ(got, c.starts);
    EXPECT_EQ(f.num_lines(), c.starts.size());
  }
}

TEST(SourceFile, LineCol) {
  struct Case {
    const char* label;
    std::string text;
    uint32_t offset;
    LineCol expected;
  } cases[] = {
      {"empty text, offset 0", "", 0, {1, 0}},
      {"empty text, any offset", "", 17, {1, 0}},
      {"the newline of a,nl,b", "a\nb", 1, {1, 1}},
      {"start of second line", "a\nb", 2, {2, 0}},
      {"end of text", "a\nb", 3, {2, 1}},
      {"x,nl offset 2", "x\n", 2, {1, 2}},
      {"beyond the end", "a\nb", 10, {2, 8}},
      {"carriage return counts in its line", "ab\r\ncd", 3, {1, 3}},
      {"multi-byte character advances by its bytes", "\xC3\xA4x", 2, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(SourceFile::from_text("m.py", c.text).get_line_col(SourceOffset(c.offset)), c.expected);
  }
}

TEST(SourceFile, FormatRange) {
  struct Case {
    const char* label;
    std::string text;
    uint32_t start, end;
    const char* expected;
  } cases[] = {
      {"empty text", "", 0, 5, "File \"m.py\", line 1, col 0 until line 0, col 0"},
      {"end on first byte of a line shows the line before", "a\nb", 0, 2,
       "File \"m.py\", line 1, col 0 until line 1, col 0"},
      {"end at end of text", "a\nb", 0, 3, "File \"m.py\", line 1, col 0 until line 2, col 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(SourceFile::from_text("m.py", c.text).format_range(SourceOffset(c.start), SourceOffset(c.end)),
              c.expected);
  }
  // A path that is not UTF-8 is displayed with replacement characters.
  EXPECT_EQ(SourceFile::from_text("a\xFF.py", "x").format_range(SourceOffset(0), SourceOffset(1)),
            "File \"a\xEF\xBF\xBD.py\", line 1, col 0 until line 1, col 1");
}

TEST(SourceFile, CreateReadsFileOrPassesTheErrorOn) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // files.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("pgraph_sf_{}", ::getpid());
  std::filesystem::create_directories(dir);
  {
    // Each stream is a temporary, destroyed at the end of its statement, so the file is flushed
    // and closed before it is read back.
    std::ofstream(dir / "ok.py") << "import os\nx = 1\n";
    // The byte 0xFF cannot occur in valid UTF-8.
    std::ofstream(dir / "bad.py") << "x = '\xFF'\n";
  }
  SourceFile ok = SourceFile::create(dir / "ok.py");
  EXPECT_EQ(ok.text(), "import os\nx = 1\n");
  EXPECT_EQ(ok.num_lines(), 2u);
  EXPECT_EQ(ok.path(), dir / "ok.py");

  try {
    SourceFile::create(dir / "missing.py");
    // ADD_FAILURE records the failure and carries on, so the directory is still removed at the
    // end.
    ADD_FAILURE() << "no error for a missing file";
  } catch (const IoError& e) {
    EXPECT_EQ(e.code(), IoErrorKind::NotFound);
    EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
  }
  try {
    SourceFile::create(dir / "bad.py");
    ADD_FAILURE() << "no error for invalid UTF-8";
  } catch (const IoError& e) {
    EXPECT_EQ(e.code(), IoErrorKind::InvalidData);
  }
  std::filesystem::remove_all(dir);
}

TEST(SourceOffset, DebugForm) { EXPECT_EQ(fmt::format("{}", debug(SourceOffset(42))), "SourceOffset(42)"); }

}  // namespace
}  // namespace vorn::pgraph
