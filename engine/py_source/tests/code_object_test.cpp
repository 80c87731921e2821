// Unit lookup by position and the printed code-object tree.
#include <gtest/gtest.h>

#include "base/log.h"
#include "graph_serde/mem/stable_alloc.h"
#include "py_source/code_object.h"

namespace vorn::py_source {
namespace {

// Builds code objects by hand over a three-line source and checks how they find a unit by position
// and print their tree. The text is 18 bytes with lines starting at 0, 6 and 12, which is where
// the offsets in the tests come from. The arena is declared before units, so it is destroyed after
// the boxes created from it.
struct Fixture {
  graph_serde::StableAllocRef arena = graph_serde::StableAlloc::create();
  pgraph::SourceFile source = pgraph::SourceFile::from_text("pkg/m.py", "a = 1\nb = 2\nc = 3\n");
  std::vector<graph_serde::StableBox<pgraph::CodeUnit>> units;

  pgraph::CodeUnit* unit(uint32_t start) {
    // units.size() is read before the push, so the units are numbered 0, 1 and so on in order of
    // creation.
    units.push_back(graph_serde::StableBox<pgraph::CodeUnit>::create(
        *arena, pgraph::CodeUnit::create(*arena, nullptr, pgraph::SourceOffset(start), 1,
                                         static_cast<uint32_t>(units.size()), 0)));
    return units.back().get();
  }
};

TEST(CodeObject, UnitAtPos) {
  Fixture f;
  CodeObject co(*f.arena, &f.source, 0, 18, 1, false);
  pgraph::CodeUnit* u6 = f.unit(6);
  pgraph::CodeUnit* u12 = f.unit(12);
  co.units = {u6, u12};
  EXPECT_EQ(co.unit_at_pos(6), u6);    // exactly a start
  EXPECT_EQ(co.unit_at_pos(9), u6);    // between two starts
  EXPECT_EQ(co.unit_at_pos(12), u12);
  EXPECT_EQ(co.unit_at_pos(17), u12);
  EXPECT_EQ(co.unit_at_pos(2), u6);    // before the first start
}

TEST(CodeObject, NoUnitsWarnsTwice) {
  Fixture f;
  CodeObject co(*f.arena, &f.source, 6, 11, 1, false);
  log::CaptureSink capture;
  EXPECT_EQ(co.unit_at_pos(8), std::nullopt);
  const auto msgs = capture.messages(log::Level::Warning);
  ASSERT_EQ(msgs.size(), 2u);
  // Offset 8 lies 2 bytes past the line start at 6: the line number counts from one, the column
  // from zero.
  EXPECT_EQ(msgs[0], "Unit not found: File \"pkg/m.py\", line 2, col 2");
  EXPECT_EQ(msgs[1], "  Code: " + f.source.format_range(pgraph::SourceOffset(6), pgraph::SourceOffset(11)));
}

TEST(CodeObject, TreeLabels) {
  Fixture f;
  CodeObject root(*f.arena, &f.source, 0, 0, 0, false);
  for (uint32_t i = 0; i < 2; ++i) {
    root.children.push(graph_serde::StableBox<CodeObject>::create(*f.arena, CodeObject(*f.arena, &f.source, 0, 5, i + 1, false)));
  }
  CodeObject& second = **root.children.get(1);
  for (uint32_t i = 0; i < 3; ++i) {
    // These go under the second child only, so the first child, 0.0, stays a leaf and the labels
    // get a third level just below 0.1.
    second.children.push(graph_serde::StableBox<CodeObject>::create(*f.arena, CodeObject(*f.arena, &f.source, 6, 11, 10 + i, true)));
  }
  std::string out;
  root.print_subtree(out, "0");
  std::vector<std::string> labels;
  for (size_t pos = 0; pos < out.size();) {
    const size_t nl = out.find('\n', pos);
    // A label is the text before the first space of its line. The loop needs a newline after each
    // printed line, since a failed find would make nl + 1 wrap round to 0.
    labels.push_back(out.substr(pos, out.find(' ', pos) - pos));
    pos = nl + 1;
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"0", "0.0", "0.1", "0.1.0", "0.1.1", "0.1.2"}));

  log::CaptureSink capture;
  log_code_tree("pkg.m", root);
  ASSERT_EQ(capture.messages(log::Level::Info).size(), 1u);
  // The logged text matches print_subtree called with "0", so the log labels its root the same
  // way.
  EXPECT_EQ(capture.messages(log::Level::Info)[0], "Code tree for module pkg.m:\n" + out);
}

}  // namespace
}  // namespace vorn::py_source
