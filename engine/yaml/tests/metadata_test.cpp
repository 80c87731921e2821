/*
 * Checks the tree of comments, tails and template texts kept beside a value and addressed by paths
 * of keys and sequence items. The setters walk a path, create the nodes missing on the way and
 * note the text of the whole path in tracked_paths, while find goes by the segments themselves.
 * Path text and node are therefore not one to one, and two of the tests pin down both ways in
 * which they differ.
 */
#include "yaml/metadata.h"

#include <gtest/gtest.h>

#include "yaml/parser.h"

namespace vorn::yaml {
namespace {

using path::Segment;

TEST(Metadata, PathTexts) {
  struct Case {
    const char* label;
    path::Path path;
    std::string text;
  };
  // Dots join the segments and brackets mark an item. As a dot inside a key stays bare, a path
  // cannot be rebuilt from its text with certainty.
  const Case cases[] = {
      {"root", {}, ""},
      {"nested keys", {Segment::key("listen"), Segment::key("port")}, "listen.port"},
      {"item by id", {Segment::key("jobs"), Segment::item_by("id", "x")}, "jobs.[id=x]"},
      {"single item", {Segment::key("jobs"), Segment::any_item(), Segment::key("a")}, "jobs.[].a"},
      {"dot inside a key is not escaped", {Segment::key("a.b")}, "a.b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(path::to_path_string(c.path), c.text);
  }
}

TEST(Metadata, OperationsTrackAndAttach) {
  Metadata md;
  const path::Path p{Segment::key("a"), Segment::key("b")};
  md.set_tail(p, "first");
  // A second tail replaces the first, whereas lines above pile up in call order, comments and
  // templates in one list, so that their order relative to each other survives.
  md.set_tail(p, "second");
  md.add_comment_above(p, "one");
  md.add_comment_above(p, "two");
  md.add_template_above(p, " if ");
  md.set_template_value(p, TemplateString{{{TemplatePart::Kind::Template, " x "}}});
  const Node* node = md.find(p);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->tail, "second");
  EXPECT_EQ(node->above, (std::vector<MetadataItem>{{MetadataItem::Kind::Comment, "one"},
                                                    {MetadataItem::Kind::Comment, "two"},
                                                    {MetadataItem::Kind::Template, " if "}}));
  // Six calls on the same path leave one tracked text.
  EXPECT_EQ(md.tracked_paths, (std::unordered_set<std::string>{"a.b"}));
  EXPECT_NE(md.find(path::Path{Segment::key("a")}), nullptr);  // created on the way, not tracked

  // The empty path addresses the root node itself and is tracked like a longer one.
  md.add_comment_above({}, "root");
  EXPECT_EQ(md.root.above.size(), 1u);
  EXPECT_TRUE(md.tracked_paths.contains(""));
}

TEST(Metadata, DottedKeyAndNestedPathShareTrackedTextButNotNodes) {
  Metadata md;
  md.set_tail(path::Path{Segment::key("a.b")}, "dotted");
  md.set_tail(path::Path{Segment::key("a"), Segment::key("b")}, "nested");
  // Both paths have the text "a.b", so the set holds one entry for two nodes; code that needs the
  // node must keep the segments.
  EXPECT_EQ(md.tracked_paths.size(), 1u);
  EXPECT_EQ(md.find(path::Path{Segment::key("a.b")})->tail, "dotted");
  EXPECT_EQ(md.find(path::Path{Segment::key("a"), Segment::key("b")})->tail, "nested");
}

TEST(Metadata, KeyIdEqualsXSharesTheItemByNode) {
  Metadata md;
  md.set_tail(path::Path{Segment::key("jobs"), Segment::key("id=x")}, "as key");
  // The item segment reaches the node made for the key "id=x", so a key spelled like an address
  // and the item itself share their comments. Only the tracked texts, with and without brackets,
  // tell them apart.
  md.add_comment_above(path::Path{Segment::key("jobs"), Segment::item_by("id", "x")}, "as item");
  const Node* node = md.find(path::Path{Segment::key("jobs"), Segment::item_by("id", "x")});
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->tail, "as key");
  EXPECT_EQ(node->above.size(), 1u);
  EXPECT_EQ(md.tracked_paths, (std::unordered_set<std::string>{"jobs.id=x", "jobs.[id=x]"}));
}

TEST(Metadata, FieldCommentTables) {
  static constexpr FieldComment kTop[] = {{"project", "Project identity"}};
  static constexpr FieldComment kProject[] = {{"timezone", "Timezone"}, {"mirror", "line one\nline two"}};
  Metadata md;
  md.add_field_comments(kTop);
  // Table names are taken relative to the given path. A text with a line break stays one comment
  // item; it is not split here.
  md.add_field_comments_at(path::Path{Segment::key("project")}, kProject);
  EXPECT_EQ(md.find(path::Path{Segment::key("project")})->above.front().text, "Project identity");
  EXPECT_EQ(md.find(path::Path{Segment::key("project"), Segment::key("mirror")})->above.front().text,
            "line one\nline two");
  EXPECT_EQ(md.tracked_paths,
            (std::unordered_set<std::string>{"project", "project.timezone", "project.mirror"}));
}

TEST(Metadata, NewMetadataHasAFinalizedEmptyOrder) {
  Metadata md;
  // A fresh Metadata can be asked to reorder at once, and with nothing learned the keys come back
  // as they were passed.
  EXPECT_TRUE(md.field_order.finalized());
  const std::vector<std::string_view> keys = {"b", "a"};
  EXPECT_EQ(md.field_order.reorder("T", keys), keys);
}

}  // namespace
}  // namespace vorn::yaml
