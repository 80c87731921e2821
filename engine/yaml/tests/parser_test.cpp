/*
 * Checks the YAML parser through its two results: the Value tree it returns, compared by its debug
 * text, and the Metadata it fills with comments, tails and template texts stored by path.
 * Templates in double braces are not evaluated and give no value, so their text is looked for in
 * the metadata. The tests go from scalars and structures to the placing of comments, then to
 * indentation, line breaks, nesting depth and damaged input, where a parse has to end in a value
 * or a yaml::Error.
 */
#include "yaml/parser.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::yaml {
namespace {

std::string dbg(const Value& v) {
  std::string out;
  append_debug(out, v);
  return out;
}

// Drops the metadata and does not catch errors, so an unexpected parse error fails the test that
// called it instead of turning into a text.
std::string parse_dbg(std::string_view text) {
  Metadata md;
  return dbg(Parser::parse(text, md));
}

// Returns a marker when the text parses, so a case that wrongly succeeds shows up as a plain
// mismatch. Only yaml::Error is caught; another exception type escapes to the test.
std::string parse_error(std::string_view text) {
  Metadata md;
  try {
    Parser::parse(text, md);
  } catch (const Error& e) {
    return e.message();
  }
  return "no error";
}

// tracked_paths is an unordered set, so it is sorted before it is compared. Expected lists must
// therefore be written in byte order, for example "[name=b]" before "[name=b].v".
std::vector<std::string> sorted_paths(const Metadata& md) {
  std::vector<std::string> out(md.tracked_paths.begin(), md.tracked_paths.end());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Parser, ScalarTyping) {
  struct Case {
    std::string_view value;
    std::string typed;
  };
  // Integers are decimal and fit 64 signed bits: 9223372036854775807 is still an Int, and one more
  // becomes a Float, printed with as few digits as identify it and padded with zeros. Near misses
  // such as 1_000, 0x1F and 1e stay strings. Quotes or a block scalar switch typing off, so '1' is
  // the string "1".
  const Case cases[] = {
      {"1", "Int(1)"},
      {"007", "Int(7)"},
      {"+5", "Int(5)"},
      {"-0", "Int(0)"},
      {"9223372036854775807", "Int(9223372036854775807)"},
      {"-9223372036854775808", "Int(-9223372036854775808)"},
      {"9223372036854775808", "Float(9223372036854776000)"},
      {"12345678901234567890", "Float(12345678901234567000)"},
      {"1e23", "Float(100000000000000000000000)"},
      {"0.000001", "Float(0.000001)"},
      {"-1.25e-7", "Float(-0.000000125)"},
      {"1.5", "Float(1.5)"},
      {"1e3", "Float(1000)"},
      {"1.", "Float(1)"},
      {".5", "Float(0.5)"},
      {"-Infinity", "Float(-inf)"},
      {"inf", "Float(inf)"},
      {"NaN", "Float(NaN)"},
      {"1e400", "Float(inf)"},
      {"1_000", R"(String("1_000"))"},
      {"0x1F", R"(String("0x1F"))"},
      {".inf", R"(String(".inf"))"},
      {"1e", R"(String("1e"))"},
      {"true", "Bool(true)"},
      {"True", "Bool(true)"},
      {"FALSE", "Bool(false)"},
      {"yes", R"(String("yes"))"},
      {"Null", "Null"},
      {"NULL", "Null"},
      {"~", "Null"},
      {"x y", R"(String("x y"))"},
      {"'1'", R"(String("1"))"},
      {"\"true\"", R"(String("true"))"},
      {"|\n    12\n", R"(String("12\n"))"},
      {"|\n    12\n\n", R"(String("12\n"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The block scalar cases bring their own line breaks and indented lines after the bar, which
    // is why they can stand after "v: " like the others.
    EXPECT_EQ(parse_dbg("v: " + std::string(c.value)), "Mapping{\"v\": " + c.typed + "}");
  }
}

TEST(Parser, KeysAreScalarTexts) {
  // A key is typed like a value first and then turned back into text, so True becomes "true", 1.0
  // becomes "1" and 1e3 becomes "1000". Different spellings can thus end up as the same key.
  EXPECT_EQ(parse_dbg("True: 1\n1.0: x\nNull: y\n1e3: z\n"),
            R"(Mapping{"true": Int(1), "1": String("x"), "": String("y"), "1000": String("z")})");
}

TEST(Parser, Structures) {
  struct Case {
    const char* label;
    std::string_view text;
    std::string value;
  };
  // Duplicate keys stay in the tree in file order and do not overwrite each other. A colon ends a
  // plain key only when a blank or the line end follows, so "a:b: 1" has the key "a:b". When a
  // template stands beside a scalar, the tree keeps the scalar alone, as in "abc"; TemplateValues
  // checks the full text.
  const Case cases[] = {
      {"empty text", "", "Null"},
      {"only comments", "# a\n# b\n", "Null"},
      {"scalar types", "a: 1\nb: true\nc: 1.5\nd: x y\ne: '1'\n",
       R"(Mapping{"a": Int(1), "b": Bool(true), "c": Float(1.5), "d": String("x y"), "e": String("1")})"},
      {"duplicate keys kept in order", "a: 1\nb: 2\na: 3", R"(Mapping{"a": Int(1), "b": Int(2), "a": Int(3)})"},
      {"key without value", "a:\nb: 1", R"(Mapping{"a": Null, "b": Int(1)})"},
      {"sequence at the key's column", "key:\n- a\n- b\nnext: 1",
       R"(Mapping{"key": Sequence[String("a"), String("b")], "next": Int(1)})"},
      {"indented sequence", "key:\n  - a", R"(Mapping{"key": Sequence[String("a")]})"},
      {"quoted key with colon", "'a:b': 1", R"(Mapping{"a:b": Int(1)})"},
      {"plain key with inner colon", "a:b: 1", R"(Mapping{"a:b": Int(1)})"},
      {"item mapping", "- a: 1\n  b: 2", R"(Sequence[Mapping{"a": Int(1), "b": Int(2)}])"},
      {"nested mappings", "a:\n  b:\n    c: 1\n  d: 2\ne: 3",
       R"(Mapping{"a": Mapping{"b": Mapping{"c": Int(1)}, "d": Int(2)}, "e": Int(3)})"},
      {"item on next line", "-\n  a: 1\n  b: 2", R"(Sequence[Mapping{"a": Int(1), "b": Int(2)}])"},
      {"flow collections", "[a, [b, c], {k: v}]",
       R"(Sequence[String("a"), Sequence[String("b"), String("c")], Mapping{"k": String("v")}])"},
      {"flow over lines", "k: {a: 1,\n  b: [x,\n    y]}", R"(Mapping{"k": Mapping{"a": Int(1), "b": Sequence[String("x"), String("y")]}})"},
      {"unclosed flow sequence", "key: [", R"(Mapping{"key": Sequence[]})"},
      {"document markers", "---\na: 1\n...\n", R"(Mapping{"a": Int(1)})"},
      {"empty second document", "a: 1\n---\n# c\n", R"(Mapping{"a": Int(1)})"},
      {"byte order mark", "\xEF\xBB\xBF" "a: 1", R"(Mapping{"a": Int(1)})"},
      {"block scalar values", "a: |\n  x\n  y\nb: >-\n  p\n  q\n\nc: 1",
       R"(Mapping{"a": String("x\ny\n"), "b": String("p q"), "c": Int(1)})"},
      {"template value is null", "key: {{ .Values.x }}", R"(Mapping{"key": Null})"},
      {"scalar before template", "key: abc {{ .x }} def", R"(Mapping{"key": String("abc")})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse_dbg(c.text), c.value);
  }
}

TEST(Parser, Errors) {
  struct Case {
    const char* label;
    std::string_view text;
    std::string message;
  };
  const Case cases[] = {
      {"key indicator", "? a", "Syntax error at line 1, column 0: Unexpected token: MappingKey"},
      {"closing bracket", "a: ]", "Syntax error at line 1, column 3: Unexpected token: SequenceEnd"},
      {"flow key without colon", "{a 1}", "Syntax error at line 1, column 4: Expected ':' in flow mapping"},
      {"flow key not a scalar", "{: 1}", "Syntax error at line 1, column 1: Expected scalar"},
      {"later key without colon", "a: 1\nb", "Syntax error at line 2, column 0: could not find expected ':' after scalar key"},
      {"item needs an address",
       "jobs:\n  - a: 1\n  # about b\n  - b: 2\n",
       "Syntax error at line 5, column 0: Sequence item mapping with comments/templates must have 'id' or 'name' "
       "attribute"},
      {"tokenizer error passed on", "a: !t", "Unsupported YAML feature: Tags are not supported"},
      // What no rule takes is an error, never dropped.
      {"line deeper than its mapping", "a: 1\n  b: 2\nc: 3", "Syntax error at line 2, column 2: Unexpected token: Scalar(Plain, \"b\")"},
      {"item after a mapping's key", "a:\n  b: 1\n  - x\n", "Syntax error at line 3, column 2: Unexpected token: SequenceEntry"},
      {"item mapping then a deeper line", "- a: 1\n    b: 2", "Syntax error at line 2, column 4: Unexpected token: Scalar(Plain, \"b\")"},
      // Other readers take this for the one scalar "x - y"; plain scalars here are one line.
      {"deeper entry after a scalar item", "- x\n  - y", "Syntax error at line 2, column 2: Unexpected token: SequenceEntry"},
      {"second document", "a: 1\n---\nb: 2", "Syntax error at line 3, column 0: Unexpected token: Scalar(Plain, \"b\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse_error(c.text), c.message);
  }
}

TEST(Parser, CommentsAndTails) {
  Metadata md;
  // One text holds every position a comment can take around these keys: above a key, at the end of
  // its line, above a nested key, and last in the file. A blank line does not cut a comment off
  // from the key that follows.
  Parser::parse("# top\na: 1  # tail a\n\n# above b\n# second\nb:\n  # inner\n  c: x\n# dropped\n", md);
  const Node* a = md.find(path::Path{path::Segment::key("a")});
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->above, (std::vector<MetadataItem>{{MetadataItem::Kind::Comment, "top"}}));
  EXPECT_EQ(a->tail, "tail a");
  const Node* b = md.find(path::Path{path::Segment::key("b")});
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->above, (std::vector<MetadataItem>{{MetadataItem::Kind::Comment, "above b"},
                                                 {MetadataItem::Kind::Comment, "second"}}));
  // The comment on the last line has no key after it and leaves no path behind.
  EXPECT_EQ(sorted_paths(md), (std::vector<std::string>{"a", "b", "b.c"}));
  // The comment at the top of the file belongs to the first key, not to the document.
  EXPECT_TRUE(md.root.above.empty());
}

TEST(Parser, LinesAfterTopLevelScalarGoToRoot) {
  Metadata md;
  // A top-level scalar offers no key to hold the lines after it, so the root takes them: comments
  // go to above, template lines to trailing_templates.
  Parser::parse("x\n# after\n{{ tpl }}\n", md);
  EXPECT_EQ(md.root.above, (std::vector<MetadataItem>{{MetadataItem::Kind::Comment, "after"}}));
  EXPECT_EQ(md.root.trailing_templates, (std::vector<std::string>{" tpl "}));
  EXPECT_EQ(sorted_paths(md), (std::vector<std::string>{""}));
}

TEST(Parser, SequenceItemAddresses) {
  struct Case {
    const char* label;
    std::string_view text;
    std::vector<std::string> paths;
  };
  // Expected paths show how an item is addressed: by id if it has one, otherwise by name, and as
  // [] when a block sequence has a single item, even one with an id. Block items with neither add
  // no segment, so the tail in the last case lands on s.b. An item without a comment leaves no
  // path, which is why most cases carry a "# t" or "# c".
  const Case cases[] = {
      {"by id", "jobs:\n  - id: x\n    v: 1  # t\n  - id: y\n    v: 2  # t\n", {"jobs.[id=x].v", "jobs.[id=y].v"}},
      {"by name", "jobs:\n  - name: x\n    v: 1  # t\n  - name: y\n    v: 2  # t\n",
       {"jobs.[name=x].v", "jobs.[name=y].v"}},
      {"id wins over name", "jobs:\n  - name: n\n    id: i\n    v: 1  # t\n  - id: j\n", {"jobs.[id=i].v"}},
      {"one item with an id", "jobs:\n  # c\n  - id: x\n", {"jobs.[]"}},
      {"comment above an item", "jobs:\n  - id: x\n  # c\n  - id: y\n", {"jobs.[id=y]"}},
      {"flow items", "v: [\n  # c\n  1, 2]", {"v.[]"}},
      {"items without address", "s:\n  - a: 1\n  - b: 2  # t\n", {"s.b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Metadata md;
    Parser::parse(c.text, md);
    EXPECT_EQ(sorted_paths(md), c.paths);
  }
}

TEST(Parser, TemplateValues) {
  using Part = TemplatePart;
  struct Case {
    const char* label;
    std::string_view text;
    std::vector<Part> parts;
  };
  // The parts, joined in order, form the text of the value, so each run of blanks between two
  // pieces is a literal of its own. Quoted scalars are written anew in double quotes: '#frag'
  // becomes "#frag" with the quotes inside the literal, since a bare # could start a comment.
  // Scalars in a flow collection are quoted too, turning x: 1 into x: "1". A continued line gives
  // a literal for the break and another for its indentation, not the three blanks as typed.
  const Case cases[] = {
      {"template alone", "key: {{ .Values.x }}", {{Part::Kind::Template, " .Values.x "}}},
      {"literal, template, literal", "key: abc {{ .x }} def",
       {{Part::Kind::Literal, "abc"}, {Part::Kind::Literal, " "}, {Part::Kind::Template, " .x "},
        {Part::Kind::Literal, " "}, {Part::Kind::Literal, "def"}}},
      {"blank runs kept", "key: https://{{ .h }} /path  {{ .s }}",
       {{Part::Kind::Literal, "https://"}, {Part::Kind::Template, " .h "}, {Part::Kind::Literal, " "},
        {Part::Kind::Literal, "/path"}, {Part::Kind::Literal, "  "}, {Part::Kind::Template, " .s "}}},
      {"quoted literal keeps its quotes", "key: '#frag' {{ .y }} \"a\\tb\"",
       {{Part::Kind::Literal, R"("#frag")"}, {Part::Kind::Literal, " "}, {Part::Kind::Template, " .y "},
        {Part::Kind::Literal, " "}, {Part::Kind::Literal, R"("a\tb")"}}},
      {"number before template", "key: 5 {{ .x }}",
       {{Part::Kind::Literal, "5"}, {Part::Kind::Literal, " "}, {Part::Kind::Template, " .x "}}},
      {"two templates", "key: {{ a }}{{ b }}", {{Part::Kind::Template, " a "}, {Part::Kind::Template, " b "}}},
      {"flow collection as text", "key: {{ a }} {x: 1, y: [b]}",
       {{Part::Kind::Template, " a "}, {Part::Kind::Literal, " "}, {Part::Kind::Literal, R"({x: "1", y: ["b"]})"}}},
      {"continues on a deeper line", "key: {{ a }}\n   {{ b }}\nnext: 1",
       {{Part::Kind::Template, " a "}, {Part::Kind::Literal, "\n"}, {Part::Kind::Literal, "\t "},
        {Part::Kind::Template, " b "}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Metadata md;
    Parser::parse(c.text, md);
    const Node* node = md.find(path::Path{path::Segment::key("key")});
    ASSERT_NE(node, nullptr);
    // The checks before this point must stop the test, as the comparison below dereferences both
    // the node and its optional value.
    ASSERT_TRUE(node->template_value.has_value());
    EXPECT_EQ(node->template_value->parts, c.parts);
  }
}

TEST(Parser, TemplateLinesAboveKeys) {
  Metadata md;
  // Template lines are kept, not run, so b is in the tree whatever .x may be. Each line is stored
  // above the next key with the text between the braces unchanged, including the dash and the
  // blanks.
  const Value v = Parser::parse("a: 1\n{{- if .x }}\nb: 2\n{{- end }}\nc: 3\n", md);
  EXPECT_EQ(dbg(v), R"(Mapping{"a": Int(1), "b": Int(2), "c": Int(3)})");
  EXPECT_EQ(md.find(path::Path{path::Segment::key("b")})->above,
            (std::vector<MetadataItem>{{MetadataItem::Kind::Template, "- if .x "}}));
  EXPECT_EQ(md.find(path::Path{path::Segment::key("c")})->above,
            (std::vector<MetadataItem>{{MetadataItem::Kind::Template, "- end "}}));
}

// Comment and template lines indented differently from the keys around them used to end the
// mapping, dropping every key after them without an error.
TEST(Parser, CommentLinesAtAnyIndentationKeepTheKeysAfterThem) {
  struct Case {
    const char* label;
    std::string_view text;
    std::string value;
    std::string comment_path;
  };
  // The column of a comment or template line plays no part in its placing; the next key or item
  // takes it. "# about top" is indented by 4, under uri, yet belongs to top, since top is the key
  // that follows.
  const Case cases[] = {
      {"deeper comment", "project:\n  uri: x\n      # deeper\n  timezone: UTC\n",
       R"(Mapping{"project": Mapping{"uri": String("x"), "timezone": String("UTC")}})", "project.timezone"},
      {"shallower comment", "project:\n  uri: x\n# shallow\n  timezone: UTC\n",
       R"(Mapping{"project": Mapping{"uri": String("x"), "timezone": String("UTC")}})", "project.timezone"},
      {"template line at column zero", "project:\n  uri: x\n{{- if .y }}\n  timezone: UTC\n",
       R"(Mapping{"project": Mapping{"uri": String("x"), "timezone": String("UTC")}})", "project.timezone"},
      {"comment before an outer key", "project:\n  uri: x\n    # about top\ntop: 1\n",
       R"(Mapping{"project": Mapping{"uri": String("x")}, "top": Int(1)})", "top"},
      {"comment between items", "jobs:\n  - id: a\n# about b\n  - id: b\n",
       R"(Mapping{"jobs": Sequence[Mapping{"id": String("a")}, Mapping{"id": String("b")}]})", "jobs.[id=b]"},
      {"comment inside an item", "jobs:\n  - id: a\n# about x\n    x: 1\n  - id: b\n",
       R"(Mapping{"jobs": Sequence[Mapping{"id": String("a"), "x": Int(1)}, Mapping{"id": String("b")}]})",
       "jobs.[id=a].x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Metadata md;
    EXPECT_EQ(dbg(Parser::parse(c.text, md)), c.value);
    // Comparing the whole list also shows that the line was attached once and to nothing else.
    EXPECT_EQ(sorted_paths(md), std::vector<std::string>{c.comment_path});
  }
}

// The line that ends a block scalar has no Indent token; it used to be placed by the
// indentation of an earlier line.
TEST(Parser, KeyAfterBlockScalarIsReadAtItsColumn) {
  struct Case {
    const char* label;
    std::string_view text;
    std::string value;
  };
  // The first line that is not part of the block decides where reading goes on, and its own column
  // picks the mapping: in the first case c at column 0 closes the mapping of a, while in the
  // second b at column 2 continues it. A line no deeper than the key ends the block at once, so
  // "a: |" followed by b gives an empty string.
  const Case cases[] = {
      {"back to the outer mapping", "a:\n  x: 1\n  s: |\n    text\nc: 2\n",
       R"(Mapping{"a": Mapping{"x": Int(1), "s": String("text\n")}, "c": Int(2)})"},
      {"same mapping", "a:\n  s: |\n    text\n  b: 1\nc: 2\n",
       R"(Mapping{"a": Mapping{"s": String("text\n"), "b": Int(1)}, "c": Int(2)})"},
      {"next sequence item", "- name: a\n  s: |\n    t\n- name: b\n",
       R"(Sequence[Mapping{"name": String("a"), "s": String("t\n")}, Mapping{"name": String("b")}])"},
      {"key after the items", "jobs:\n  - name: a\n    s: |\n      t\nname: top\n",
       R"(Mapping{"jobs": Sequence[Mapping{"name": String("a"), "s": String("t\n")}], "name": String("top")})"},
      {"block not deeper than its key is empty", "a: |\nb: 1\n", R"(Mapping{"a": String(""), "b": Int(1)})"},
      {"comment line ends the block", "a:\n  s: |\n    t\n# c\n  b: 1\n",
       R"(Mapping{"a": Mapping{"s": String("t\n"), "b": Int(1)}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse_dbg(c.text), c.value);
  }

  Metadata md;
  // The comment that ends the block belongs to the item after it, so it is found under [name=b]
  // and not under the item that holds the block.
  Parser::parse("- name: a\n  s: |\n    t\n  # c\n- name: b\n  v: 1  # t\n", md);
  EXPECT_EQ(sorted_paths(md), (std::vector<std::string>{"[name=b]", "[name=b].v"}));

  // The block text sits at column 6, so the line at column 4 ends the block. It is still deeper
  // than the keys at column 2 and fits no open mapping, which has to be an error.
  EXPECT_EQ(parse_error("a:\n  s: |\n      text\n    b: 1\n"),
            "Syntax error at line 4, column 4: Line after block scalar is indented by 4, deeper than its mapping's "
            "keys at 2");
}

// Faults found against an independent reader: values that were lost or moved, and files
// that failed to read. Each case read differently before.
TEST(Parser, ReadsAsOtherReadersDo) {
  struct Case {
    const char* label;
    std::string_view text;
    std::string value;
  };
  // A tail comment must not disturb the indentation of the line after it, and a dash at the column
  // of its key still belongs to that key: in "- a:" the key is at column 2, as is the "- x" below,
  // and b at column 2 then continues the item. Carriage returns must not reach a value, so the
  // CRLF block reads as "x\ny\n". A # starts a comment only after a blank, which keeps
  // "view#results" whole. Both null words give the empty key, twice.
  const Case cases[] = {
      {"tail comment of a nested item", "a:\n  - port:\n      - 1.5  # note\n  - b",
       R"(Mapping{"a": Sequence[Mapping{"port": Sequence[Float(1.5)]}, String("b")]})"},
      {"tail comment, then an outer item", "- a:\n    - x  # c\n- y",
       R"(Sequence[Mapping{"a": Sequence[String("x")]}, String("y")])"},
      {"list at its key's column, keys after it", "listen:\n  extra_listen_addrs:\n  - 10.0.0.1\n  web_port: 29511",
       R"(Mapping{"listen": Mapping{"extra_listen_addrs": Sequence[String("10.0.0.1")], "web_port": Int(29511)}})"},
      {"list at its key's column in an item", "- a:\n  - x\n  b: 1",
       R"(Sequence[Mapping{"a": Sequence[String("x")], "b": Int(1)}])"},
      {"CRLF nested mapping", "project:\r\n  uri: x\r\n", R"(Mapping{"project": Mapping{"uri": String("x")}})"},
      {"CRLF after a quoted value", "a: 1\r\nb: \"x\"\r\nc: 3\r\n",
       R"(Mapping{"a": Int(1), "b": String("x"), "c": Int(3)})"},
      {"CRLF block scalar", "a: |\r\n  x\r\n  y\r\nb: 1\r\n", R"(Mapping{"a": String("x\ny\n"), "b": Int(1)})"},
      {"comment after a key's colon", "project:  # the project\n  uri:   # set me\n  tz: UTC",
       R"(Mapping{"project": Mapping{"uri": Null, "tz": String("UTC")}})"},
      {"hash without a blank before it", "public_url: https://ci.example.com/view#results",
       R"(Mapping{"public_url": String("https://ci.example.com/view#results")})"},
      {"hash after a blank", "a: x #c", R"(Mapping{"a": String("x")})"},
      {"template line right after a block scalar", "a: |\n  x\n{{ t }}\nb: 1",
       R"(Mapping{"a": String("x\n"), "b": Int(1)})"},
      {"null words as keys", "null: 1\n~: 2", R"(Mapping{"": Int(1), "": Int(2)})"},
      {"a dash alone, the next line not deeper", "k:\n-\nx: 1", "Mapping{\"k\": Sequence[Null], \"x\": Int(1)}"},
      {"comment on a dash line", "-  # c\n  - 1", "Sequence[Sequence[Int(1)]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse_dbg(c.text), c.value);
  }
}

TEST(Parser, TailCommentsOfKeysAndItems) {
  Metadata md;
  // A comment behind a key's colon or a bare dash is the tail of that key or item. In "- id: a  #
  // first" it belongs to the key id, because the key is the last thing read on that line.
  Parser::parse("project:  # the project\n  uri:   # set me\n  jobs:\n    - id: a  # first\n    -  # second\n      id: b\n",
                md);
  // Gives a marker when the node or its tail is missing, so a failed lookup is reported as text
  // and does not dereference null.
  auto tail = [&](std::vector<path::Segment> p) -> std::string {
    const Node* n = md.find(p);
    return n && n->tail ? *n->tail : "<none>";
  };
  const auto key = path::Segment::key;
  EXPECT_EQ(tail({key("project")}), "the project");
  EXPECT_EQ(tail({key("project"), key("uri")}), "set me");
  EXPECT_EQ(tail({key("project"), key("jobs"), path::Segment::item_by("id", "a"), key("id")}), "first");
  // The comment stands on the dash line, before the id that gives the item its address on the next
  // line, and must still end up under that address.
  EXPECT_EQ(tail({key("project"), key("jobs"), path::Segment::item_by("id", "b")}), "second");

  Metadata after_block;
  Parser::parse("a: |\n  x\n{{- if .y }}\nb: 1\n", after_block);
  EXPECT_EQ(after_block.find(path::Path{key("b")})->above,
            (std::vector<MetadataItem>{{MetadataItem::Kind::Template, "- if .y "}}));
  // The template line follows the block directly and must not become part of the value of a. That
  // key may have no node at all, so the pointer is tested first.
  EXPECT_FALSE(after_block.find(path::Path{key("a")}) && after_block.find(path::Path{key("a")})->template_value);
}

TEST(Parser, NestingLimit) {
  // The text is built from kMaxDepth, so changing the limit does not call for a new message here.
  const std::string message = fmt::format("Nesting deeper than {} levels", Parser::kMaxDepth);
  auto deep_error = [&](const std::string& text) {
    const std::string e = parse_error(text);
    EXPECT_NE(e.find(message), std::string::npos) << e;
  };
  // The inputs reach the limit along different routes: flow sequences, flow mappings, flow text
  // beside a template, dashes on one line, and nested block mappings. Each route needs its own
  // check of the depth, or long input could use up the stack.
  deep_error(std::string(5000, '['));
  std::string maps;
  for (int i = 0; i < 5000; ++i) maps += "{a: ";
  deep_error(maps);
  deep_error("k: {{ x }} " + std::string(5000, '['));
  std::string dashes;
  for (int i = 0; i < 5000; ++i) dashes += "- ";
  deep_error(dashes + "x");
  std::string keys;
  // Each key is one column deeper than the one before, so the text grows with the square of the
  // count: 400 levels already take 79,800 blanks. That is why this case uses fewer levels than the
  // others, and the limit must stay below 400 for it to fail.
  for (size_t i = 0; i < 400; ++i) keys += std::string(i, ' ') + "k:\n";
  deep_error(keys);

  // The other side of the limit: 200 closed levels must still parse, so kMaxDepth cannot be
  // lowered freely.
  std::string ok = std::string(200, '[') + std::string(200, ']');
  EXPECT_EQ(parse_error(ok), "no error");
}

}  // namespace
}  // namespace vorn::yaml

namespace vorn::yaml {
namespace {

// Every truncation and every byte flipped to a few values either parses or fails with a
// yaml::Error (anything else escapes the test).
TEST(Parser, TruncationAndByteFlipSweep) {
  // The sample packs many constructs into a short text, among them an escape, quotes, flow
  // collections, both block scalar styles, a templated value, a sequence item and the document end
  // marker, so that a cut or a changed byte lands inside each of them. It does not have to be
  // valid as a whole.
  const std::string text =
      "# c\nproject:\n  uri: \"g\\u00e9/o\"  # t\n  list: [a, {b: 'c'}]\n  s: |-\n    x\n"
      "  k: {{ .V }} y\n  - id: 1\n    n: >\n      f\n...\n";
  // The value is ignored; what counts is that the call returns or throws a yaml::Error.
  auto parse_or_error = [](std::string_view t) {
    Metadata md;
    try {
      Parser::parse(t, md);
    } catch (const Error&) {
    }
  };
  // Both ends are included, from the empty text to the full one. A shortened view has no zero byte
  // at its end, so the parser has to go by the length.
  for (size_t n = 0; n <= text.size(); ++n) parse_or_error(std::string_view(text).substr(0, n));
  for (size_t i = 0; i < text.size(); ++i) {
    // Besides characters with a meaning in YAML there are a zero byte and two bytes that break
    // UTF-8: 0xFF occurs in no valid sequence, and 0xC3 needs a continuation byte, which the plain
    // ASCII after it is not.
    for (char c : {'\0', '\n', ' ', '-', ':', '{', '}', '[', '|', '"', '\'', '#', '\\', '\xff', '\xc3'}) {
      std::string flipped = text;
      flipped[i] = c;
      parse_or_error(flipped);
    }
  }
}

TEST(Parser, TemplateLinesAtTheEndAreKeptCommentsDropped) {
  Metadata md;
  // No key follows to take these lines. The template line is kept at the root, because losing an
  // "end" would leave its block open, while the comment is dropped. The root is thus the one
  // tracked path, and b gets nothing.
  Parser::parse("a:\n  b: 1\n{{- end }}\n# last words\n", md);
  EXPECT_EQ(md.root.trailing_templates, (std::vector<std::string>{"- end "}));
  EXPECT_TRUE(md.root.above.empty());
  EXPECT_EQ(sorted_paths(md), (std::vector<std::string>{""}));
}

}  // namespace
}  // namespace vorn::yaml
