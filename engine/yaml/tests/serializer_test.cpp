#include "yaml/serializer.h"

#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "test_records.h"
#include "yaml/deserializer.h"
#include "yaml/parser.h"
#include "yaml/rich_yaml.h"

namespace vorn::yaml {
namespace testing {
struct Single {
  std::string v;
};
}  // namespace testing

template <>
struct Record<testing::Single> {
  static constexpr std::string_view name = "Single";
  static constexpr auto fields = std::make_tuple(field("v", &testing::Single::v));
};

namespace {

using namespace std::chrono_literals;
using testing::ProjectConfig;
using testing::Single;
using testing::VornConfig;

template <class T>
std::string write(const T& record, const Metadata& metadata = Metadata()) {
  std::string out;
  Serializer(out, metadata).serialize_value(record);
  return out;
}

template <class T>
T read(const std::string& text, Metadata& md) {
  return Deserializer(Parser::parse(text, md)).read<T>();
}

template <class T>
T read(const std::string& text) {
  Metadata md;
  return read<T>(text, md);
}

// As the file reader does: the Metadata gets the file's key order.
VornConfig read_with_order(const std::string& text, Metadata& md) {
  auto order = std::make_shared<FieldOrder>();
  VornConfig c = Deserializer(Parser::parse(text, md), order).read<VornConfig>();
  md.field_order = std::move(*order);
  md.field_order.finalize();
  return c;
}

VornConfig with_uri(std::string uri) {
  VornConfig c;
  c.project.uri = std::move(uri);
  return c;
}

TEST(Serializer, DefaultsWithEmptyMetadata) {
  EXPECT_EQ(write(with_uri("github.com/o/r")),
            "project:\n"
            "  uri: github.com/o/r\n"
            "  timezone: UTC\n"
            "  detect_new_overrides: false\n"
            "  hires_registry_tracking: true\n"
            "  collect_caches: true\n"
            "  capture_terminal: true\n"
            "  distributed_coverage: true\n"
            "  collect_dynamic_imports: true\n"
            "  incremental_line_coverage: false\n"
            "  flaky_tail_run: true\n"
            "  public_url: \"\"\n"
            "  default_test_timeout: 10m\n"
            "  worker:\n"
            "    min_uptime_for_voluntary_restart: 1m");
}

TEST(Serializer, CommentsAboveKeys) {
  static constexpr FieldComment kTop[] = {{"project", "Project identity"}};
  static constexpr FieldComment kProject[] = {{"uri", "The project URI"},
                                              {"timezone", "Timezone for scheduling"},
                                              {"fs_trace", "Never written while false"},
                                              {"worker", "Worker execution configuration"},
                                              {"mirror_pytest_prepend_mode", "line one,\nline two."}};
  Metadata md;
  md.add_field_comments(kTop);
  md.add_field_comments_at(path::Path{path::Segment::key("project")}, kProject);
  VornConfig c = with_uri("github.com/o/r");
  c.project.default_test_timeout.reset();
  c.project.mirror_pytest_prepend_mode = true;
  EXPECT_EQ(write(c, md),
            "# Project identity\n"
            "project:\n"
            "  # The project URI\n"
            "  uri: github.com/o/r\n"
            "\n"
            "  # Timezone for scheduling\n"
            "  timezone: UTC\n"
            "  detect_new_overrides: false\n"
            "  hires_registry_tracking: true\n"
            "  collect_caches: true\n"
            "  capture_terminal: true\n"
            "  distributed_coverage: true\n"
            "  collect_dynamic_imports: true\n"
            "  incremental_line_coverage: false\n"
            "  flaky_tail_run: true\n"
            "  public_url: \"\"\n"
            "  default_test_timeout: null\n"
            "\n"
            "  # Worker execution configuration\n"
            "  worker:\n"
            "    min_uptime_for_voluntary_restart: 1m\n"
            "\n"
            "  # line one,\n"
            "  # line two.\n"
            "  mirror_pytest_prepend_mode: true");
}

// Every case is also read back: what is written plain or quoted must give the same string.
TEST(Serializer, StringFormsReadBackUnchanged) {
  struct Case {
    std::string value;
    std::string written;  // after "v: "
  };
  const Case cases[] = {
      {"", R"("")"},
      {"yes", R"("yes")"},
      {"Off", R"("Off")"},
      {"NULL", R"("NULL")"},
      {"true", R"("true")"},
      {"42", R"("42")"},
      {"-7", R"("-7")"},
      {"1e3", R"("1e3")"},
      {"nan", R"("nan")"},
      {"-inf", R"("-inf")"},
      {".5", R"(".5")"},
      {"99999999999999999999", R"("99999999999999999999")"},
      {"0x1F", "0x1F"},
      {"y", "y"},
      {"1_000", "1_000"},
      {"a:b", R"("a:b")"},
      {"a#b", R"("a#b")"},
      {"'x", R"("'x")"},
      {"@x", R"("@x")"},
      {"#\tx", R"("#\tx")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"{\"k\": 1}", R"("{\"k\": 1}")"},
      {"say \"hi\"", "say \"hi\""},
      {"a, b", "a, b"},
      {"-x", "-x"},
      {"Europe/London", "Europe/London"},
      {"inner\ttab", "inner\ttab"},
      {"é ü", "é ü"},
      // Left plain by the system's rules, but they would not read back: quoted.
      {"~", R"("~")"},
      {" lead", R"(" lead")"},
      {"trail ", R"("trail ")"},
      {"nbsp\u00a0", "\"nbsp\u00a0\""},
      {"cr\r", R"("cr\r")"},
      {"- x", R"("- x")"},
      {"-", R"("-")"},
      {"? x", R"("? x")"},
      {",x", R"(",x")"},
      {"---", R"("---")"},
      {"... x", R"("... x")"},
      {"a [b]", R"("a [b]")"},
      {"x {{ y }}", R"("x {{ y }}")"},
      {"a}b", R"("a}b")"},
      // Line feeds: a literal block when it reads back, else quoted with escapes.
      {"a\nb\n", "|\n  a\n  b\n"},
      {"a\nb", "|-\n  a\n  b\n"},
      {"a\n\n  c\n", "|\n  a\n  \n    c\n"},
      {"\tx\ny\n", "|\n  \tx\n  y\n"},
      {"a\n\n", R"("a\n\n")"},
      {" a\nb\n", R"(" a\nb\n")"},
      {"a\r\nb\n", R"("a\r\nb\n")"},
      {"\n", R"("\n")"},
      {"a\nb\r", R"("a\nb\r")"},
      // Characters other readers refuse or take for line breaks: escaped, never raw.
      {"\r", R"("\r")"},
      {"a\x01" "b", R"("a\x01b")"},
      {"del\x7f", R"("del\x7F")"},
      {"\u0080c1", R"("\x80c1")"},
      {"nel\u0085", R"("nel\N")"},
      {"ls\u2028ps\u2029", R"("ls\Lps\P")"},
      {std::string("nul\0", 4), R"("nul\0")"},
      {"\uFFFE", R"("\uFFFE")"},
      {"a\nb\x01\n", R"("a\nb\x01\n")"},
      {"a\n\u2028\n", R"("a\n\L\n")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string text = write(Single{c.value});
    EXPECT_EQ(text, "v: " + c.written);
    EXPECT_EQ(read<Single>(text).v, c.value) << text;
  }
}

TEST(Serializer, InvalidUtf8IsRefusedAndNothingWritten) {
  std::string out = "kept";
  try {
    Serializer(out, Metadata()).serialize_value(Single{"a\xff"});
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Serialization error: The value at v is not valid UTF-8");
  }
  EXPECT_EQ(out, "kept");
}

// Templated values and lines come back as they were written: blanks around templates, quoted
// literals beside them (quotes kept), a template line right after a block scalar, and a
// comment after a key's colon.
TEST(Serializer, TemplatesAndKeyTailsAreWrittenAsRead) {
  struct Case {
    const char* label;
    std::string file;
    std::string written;  // the whole output for the file
  };
  const Case cases[] = {
      {"blanks around templates", "project:\n  public_url: https://{{ .h }} /path {{ .s }}\n  timezone: UTC {{ .tz }}\n",
       "project:\n  public_url: https://{{ .h }} /path {{ .s }}\n  timezone: UTC {{ .tz }}\n"},
      {"quoted literal before a template", "project:\n  public_url: \"#frag\" {{ .y }}\n  timezone: 'a b' {{ .z }}\n",
       "project:\n  public_url: \"#frag\" {{ .y }}\n  timezone: \"a b\" {{ .z }}\n"},
      {"template line after a block scalar", "project:\n  timezone: |\n    x\n{{- if .y }}\n  public_url: u\n",
       "project:\n  timezone: |\n    x\n\n\n{{- if .y }}\n  public_url: u\n"},
      {"comment after a key's colon", "project:  # the project\n  uri:   # set me\n  timezone: UTC\n",
       "project:  # the project\n  uri:  # set me\n  timezone: UTC\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Metadata md;
    const VornConfig read_back = read_with_order(c.file, md);
    const std::string text = write(read_back, md);
    EXPECT_TRUE(text.starts_with(c.written)) << text;
    Metadata again;
    EXPECT_EQ(read_with_order(text, again), read_back);
    EXPECT_EQ(write(read_back, again), text);
  }
}

TEST(Serializer, EndOfLineCommentKeepsAMultiLineValueOnItsLine) {
  Metadata md;
  md.set_tail(path::Path{path::Segment::key("v")}, "note");
  const std::string text = write(Single{"a\nb\n"}, md);
  EXPECT_EQ(text, R"(v: "a\nb\n"  # note)");
  Metadata back;
  EXPECT_EQ(read<Single>(text, back).v, "a\nb\n");
  EXPECT_EQ(back.find(path::Path{path::Segment::key("v")})->tail, "note");
}

TEST(Serializer, LiteralBlockInANestedRecordThenNextKey) {
  VornConfig c = with_uri("u");
  c.project.timezone = "line1\nline2\n";
  const std::string text = write(c);
  EXPECT_NE(text.find("  timezone: |\n    line1\n    line2\n\n  detect_new_overrides: false\n"), std::string::npos)
      << text;
  EXPECT_EQ(read<VornConfig>(text), c);
}

TEST(Serializer, TemplateValuesReplaceValuesAndSkippedFieldsKeepTheirs) {
  const std::string file =
      "project:\n"
      "  uri: x\n"
      "  fs_trace: {{ .Values.trace }}\n"
      "  public_url: https{{ .Values.host }}/\n";
  Metadata md;
  const VornConfig c = read_with_order(file, md);
  EXPECT_FALSE(c.project.fs_trace);
  EXPECT_EQ(c.project.public_url, "https");
  const std::string text = write(c, md);
  // fs_trace is false, so the record skips it; its template comes back, in the file's order.
  EXPECT_TRUE(text.starts_with("project:\n"
                               "  uri: x\n"
                               "  fs_trace: {{ .Values.trace }}\n"
                               "  public_url: https{{ .Values.host }}/\n"
                               "  timezone: UTC\n"))
      << text;
}

TEST(Serializer, SkippedFieldMetadataIsNotReported) {
  Metadata md;
  md.add_comment_above(path::Path{path::Segment::key("project"), path::Segment::key("fs_trace")}, "about fs_trace");
  md.set_tail(path::Path{path::Segment::key("project"), path::Segment::key("uri")}, "absent uri");
  const std::string text = write(VornConfig{}, md);
  EXPECT_EQ(text.find("fs_trace"), std::string::npos);
  EXPECT_EQ(text.find("uri"), std::string::npos);
}

TEST(Serializer, UnwrittenMetadataFailsAndWritesNothing) {
  Metadata md;
  md.add_comment_above(path::Path{path::Segment::key("project"), path::Segment::key("nope")}, "x");
  md.set_tail(path::Path{path::Segment::key("other")}, "y");
  std::string out = "kept";
  try {
    Serializer(out, md).serialize_value(with_uri("u"));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Serialization);
    EXPECT_EQ(e.message(),
              R"(Serialization error: Metadata at the following paths was not written: {"other", "project.nope"})");
  }
  EXPECT_EQ(out, "kept");
}

TEST(Serializer, DocumentLinesAboveAndTrailingTemplates) {
  Metadata md;
  md.add_comment_above({}, "header\n");
  md.add_template_above({}, " define \"x\" ");
  md.add_trailing_template({}, "- end ");
  const std::string text = write(with_uri("u"), md);
  EXPECT_TRUE(text.starts_with("# header\n#\n{{ define \"x\" }}\nproject:\n  uri: u\n")) << text;
  EXPECT_TRUE(text.ends_with("min_uptime_for_voluntary_restart: 1m\n{{- end }}\n")) << text;

  // Written and read again, the lines stay where they are.
  Metadata again;
  read<VornConfig>(text, again);
  EXPECT_EQ(again.root.trailing_templates, (std::vector<std::string>{"- end "}));
}

// A realistic hand-edited file: comments, an end-of-line comment, a templated value, template
// lines around a key and fields in the user's order. One value changes. The rewrite is not
// byte for byte: the writer keeps no blank lines of its own accord; it puts one empty line
// before a key that has comment or template lines above it (unless the key is first), and
// the default keys the file left out follow the file's keys. Everything else comes back as
// the user wrote it, and a second save changes nothing.
TEST(Serializer, RoundTripOfAnEditedConfig) {
  const std::string file =
      "# Project settings for the team\n"
      "project:  # the one project\n"
      "  # Where the code lives\n"
      "  timezone: Europe/London  # office time\n"
      "  uri: github.com/acme/shop\n"
      "\n"
      "  capture_terminal: false\n"
      "  public_url: https://{{ .Values.host }} /ci#results\n"
      "  default_test_timeout: 5m\n"
      "{{- if .Values.debug }}\n"
      "  fs_trace: true\n"
      "{{- end }}\n"
      "  worker:\n"
      "    min_uptime_for_voluntary_restart: 2m\n"
      "{{- /* generated */ }}\n";
  auto replaced = [](std::string s, std::string_view from, std::string_view to) {
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  std::string expected = file;
  expected = replaced(expected, "default_test_timeout: 5m", "default_test_timeout: 15m");  // the edit
  expected = replaced(expected, "shop\n\n", "shop\n");                     // the user's blank line
  expected = replaced(expected, "5m\n{{- if", "5m\n\n{{- if");             // lines above a key
  expected = replaced(expected, "true\n{{- end", "true\n\n{{- end");       // lines above a key
  expected = replaced(expected, "2m\n{{- /*",                              // keys the file left out
                      "2m\n"
                      "  detect_new_overrides: false\n"
                      "  hires_registry_tracking: true\n"
                      "  collect_caches: true\n"
                      "  distributed_coverage: true\n"
                      "  collect_dynamic_imports: true\n"
                      "  incremental_line_coverage: false\n"
                      "  flaky_tail_run: true\n"
                      "{{- /*");

  char tmpl[] = "/tmp/yaml_roundtrip_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path path = std::filesystem::path(tmpl) / "config.yaml";
  std::ofstream(path) << file;
  RichYaml<VornConfig> read_back = rich_yaml::from_file<VornConfig>(path);

  EXPECT_EQ(read_back.value.project.timezone, "Europe/London");
  EXPECT_TRUE(read_back.value.project.fs_trace);
  read_back.value.project.default_test_timeout = 15min;
  const std::string text = write(read_back.value, read_back.metadata);
  EXPECT_EQ(text, expected);

  // The written file reads back (through the file reader) to the same record and writes to
  // the same text, byte for byte.
  std::ofstream(path, std::ios::trunc) << text;
  const RichYaml<VornConfig> again = rich_yaml::from_file<VornConfig>(path);
  std::filesystem::remove_all(tmpl);
  EXPECT_EQ(again.value, read_back.value);
  EXPECT_EQ(write(again.value, again.metadata), text);
}

// Generated records written with an empty Metadata and read back must be equal; strings are
// built from the pieces that matter to the tokenizer.
TEST(Serializer, WriteThenReadProperty) {
  static const std::vector<std::string> kPieces = {
      "a", "Z", "0", "17", "-", "#", ":", ": ", " ", "  ", "\t", "\n", "\r", "{", "}", "{{", "}}", "[", "]", ",",
      "?", "~", "'", "\"", "\\", "null", "true", "No", "1e3", ".", "...", "---", "|", ">", "%", "@", "`", "!",
      "&", "*", "é", "\u00a0", "\u2028", "\u0085", "x y", "http://h:1/p", "0x1F", "+", "_"};
  std::mt19937_64 rng(20240611);
  auto random_string = [&] {
    std::string s;
    const size_t n = rng() % 6;
    for (size_t i = 0; i < n; ++i) s += kPieces[rng() % kPieces.size()];
    return s;
  };
  for (int i = 0; i < 3000; ++i) {
    VornConfig c;
    ProjectConfig& p = c.project;
    if (rng() % 2) p.uri = random_string();
    p.timezone = random_string();
    p.public_url = random_string();
    p.disable_python = rng() % 2;
    p.capture_terminal = rng() % 2;
    p.fs_trace = rng() % 2;
    if (rng() % 3 == 0) {
      p.default_test_timeout.reset();
    } else {
      p.default_test_timeout = std::chrono::nanoseconds(static_cast<int64_t>(rng() % 4'000'000'000'000'000ULL));
    }
    p.worker.min_uptime_for_voluntary_restart = std::chrono::seconds(rng() % 100000);
    const std::string text = write(c);
    VornConfig back;
    try {
      back = read<VornConfig>(text);
    } catch (const Error& e) {
      FAIL() << e.message() << "\n" << text;
    }
    ASSERT_EQ(back, c) << text;
  }
}

}  // namespace
}  // namespace vorn::yaml
