// The text buffer: indentation at line starts, line offsets, pasting and the escapers.
#include <gtest/gtest.h>

#include "base/log.h"
#include "py_source/buf_ast_writer.h"

namespace vorn::py_source {
namespace {

// Compares the writer's text and line table with exact values. Indentation goes in at the first
// write on a line, each newline records where the next line starts, and the escapers differ in
// which bytes they rewrite.
TEST(BufAstWriter, IndentationAndLines) {
  BufAstWriter w;
  w.write("a");
  w.write_nl();
  w.indent_in();
  w.write("");  // an empty write at a line start still indents
  w.write("b");
  w.write_nl();
  w.indent_out();
  w.indent_out();  // fewer than four characters: unchanged
  w.write("c");
  EXPECT_EQ(w.buf(), "a\n    b\nc");
  // "a\n" fills 2 bytes and "    b\n" 6 more, so the lines start at 0, 2 and 8.
  EXPECT_EQ(w.lines(), (std::vector<uint32_t>{0, 2, 8}));

  BufAstWriter child(&w);
  EXPECT_EQ(child.indent(), "");
  w.indent_in();
  BufAstWriter child2(&w);
  EXPECT_EQ(child2.indent(), "    ");
}

TEST(BufAstWriter, Paste) {
  BufAstWriter a, b;
  a.write("x");
  b.write("y");
  b.write_nl();
  b.write("z");
  {
    log::CaptureSink capture;
    a.paste(b);
    EXPECT_TRUE(capture.messages(log::Level::Warning).empty());
  }
  EXPECT_EQ(a.buf(), "xy\nz");
  // b's second line starts at its own offset 2; the one byte already in a shifts that to 3.
  EXPECT_EQ(a.lines(), (std::vector<uint32_t>{0, 3}));
  BufAstWriter c;
  c.indent_in();
  log::CaptureSink capture;
  a.paste(c);
  EXPECT_EQ(capture.messages(log::Level::Warning), (std::vector<std::string>{"Indent mismatch: other=4 self=0"}));
}

TEST(BufAstWriter, Escapers) {
  BufAstWriter w;
  w.write_escaped("a\"b\\c\n\t\x7f\xc3\xa9{");
  EXPECT_EQ(w.buf(), "a\\\"b\\\\c\\x0a\\x09\x7f\xc3\xa9{");
  BufAstWriter b;
  // The explicit length 7 keeps the leading NUL, which would otherwise end the text at once.
  // Unlike write_escaped, this form also escapes 0x7f and bytes above it.
  b.write_bytes(std::string_view("\x00\"\\ ~\x7f\xff", 7));
  EXPECT_EQ(b.buf(), "\\x00\\\"\\\\ ~\\x7f\\xff");
  BufAstWriter f;
  f.write_fstring("{a}\n");
  EXPECT_EQ(f.buf(), "{{a}}\\x0a");
}

TEST(BufAstWriterDeathTest, NewlineInWriteIsFatal) {
  BufAstWriter w;
  EXPECT_DEATH(w.write("a\nb"), "assertion failed: !s.contains\\('\\\\n'\\)");
}

}  // namespace
}  // namespace vorn::py_source
