/*
 * Checks how YAML text becomes scalars, lists, durations and config records, and which exact
 * message each bad input gives. value_of and read_vorn run the text through Parser::parse first,
 * so the readers see values as the parser types them. error_text turns a thrown Error into its
 * message, which lets one table column hold results and failures alike. The FromFile tests cover
 * the whole path from a file on disk, including the metadata and the error that names the file.
 */
#include "yaml/deserializer.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "test_records.h"
#include "yaml/parser.h"
#include "yaml/rich_yaml.h"

namespace vorn::yaml {
namespace {

using namespace std::chrono_literals;
using testing::DaemonConfig;
using testing::ProjectConfig;
using testing::VornConfig;

// The value of "v: <text>".
Value value_of(const std::string& text) {
  // The metadata is required by the parser and dropped here. The text has to be valid after "v: "
  // on the same line, and the document then has a single entry, whose value is moved out.
  Metadata md;
  Value doc = Parser::parse("v: " + text, md);
  return std::move(doc.as_mapping().at(0).second);
}

// Discards what `f` returns, so callers that want the value read again once they see "no error".
// An exception of another type than Error is not caught and fails the test.
template <class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "no error";
}

TEST(LenientReaders, Bool) {
  struct Case {
    const char* text;
    std::string result;
  };
  // Words such as Yes and ON are not boolean words to type_plain_scalar, so they reach read_bool
  // as strings and are accepted there in any of the letter cases listed. The message quotes the
  // text for a string and leaves it out for other kinds: '1' in quotes is echoed, a bare 1 is not.
  // Blanks are not trimmed, so ' yes' fails.
  const Case cases[] = {
      {"Yes", "true"},
      {"ON", "true"},
      {"false", "false"},
      {"'false'", "false"},
      {"\"Off\"", "false"},
      {"no", "false"},
      {"~", "false"},
      {"'1'", "Invalid value: expected bool, got '1'"},
      {"' yes'", "Invalid value: expected bool, got ' yes'"},
      {"1", "Invalid value: expected bool"},
      {"1.5", "Invalid value: expected bool"},
      {"[true]", "Invalid value: expected bool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string got = error_text([&] { read_bool(value_of(c.text)); });
    if (got == "no error") got = read_bool(value_of(c.text)) ? "true" : "false";
    EXPECT_EQ(got, c.result);
  }
}

TEST(LenientReaders, U16) {
  struct Case {
    const char* text;
    std::string result;
  };
  // Two stages can fail, with different messages. A value that is no unsigned integer at all gives
  // "expected unsigned integer", and one that is but exceeds 65535 gives the u16 range error.
  // Floats lose their fraction first, so 80.9 reads as 80 and 70000.5 is reported as 70000, while
  // 1e30 is capped at the largest 64-bit unsigned value. A negative fraction is refused and not
  // cut to 0, and a quoted number beyond 64 bits is refused as text and not capped.
  const Case cases[] = {
      {"80", "80"},
      {"'80'", "80"},
      {"'+80'", "80"},
      {"'0080'", "80"},
      {"80.9", "80"},
      {"65535", "65535"},
      {"null", "0"},
      {"70000", "Serialization error: invalid value: integer `70000`, expected u16"},
      {"'70000'", "Serialization error: invalid value: integer `70000`, expected u16"},
      {"70000.5", "Serialization error: invalid value: integer `70000`, expected u16"},
      {"1e30", "Serialization error: invalid value: integer `18446744073709551615`, expected u16"},
      {"-1", "Invalid value: expected unsigned integer"},
      {"-0.5", "Invalid value: expected unsigned integer"},
      {"NaN", "Invalid value: expected unsigned integer"},
      {"true", "Invalid value: expected unsigned integer"},
      {"'-1'", "Invalid value: expected unsigned integer, got '-1'"},
      {"'+'", "Invalid value: expected unsigned integer, got '+'"},
      {"''", "Invalid value: expected unsigned integer, got ''"},
      {"'8 0'", "Invalid value: expected unsigned integer, got '8 0'"},
      {"'99999999999999999999'", "Invalid value: expected unsigned integer, got '99999999999999999999'"},
      {"{a: 1}", "Invalid value: expected unsigned integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string got = error_text([&] { read_u16(value_of(c.text)); });
    if (got == "no error") got = std::to_string(read_u16(value_of(c.text)));
    EXPECT_EQ(got, c.result);
  }
}

TEST(LenientReaders, StringsListsAndDurations) {
  struct Case {
    const char* label;
    const char* text;
    std::string result;
  };
  auto read_str = [](const char* t) { return Deserializer(value_of(t)).read<std::string>(); };
  // Plain scalars are typed before they are read as strings, so the result is the value's text and
  // not the source spelling: 1.50 becomes the float 1.5 and then "1.5".
  const Case strings[] = {
      {"integer", "600", "600"},
      {"float", "1.50", "1.5"},
      {"large float", "1e21", "1000000000000000000000"},
      {"negative zero", "-0.0", "-0"},
      {"bool", "true", "true"},
      {"null", "~", ""},
      {"mapping", "{a: 1}", "Invalid value: expected string"},
  };
  for (const Case& c : strings) {
    SCOPED_TRACE(c.label);
    const std::string e = error_text([&] { read_str(c.text); });
    EXPECT_EQ(e == "no error" ? read_str(c.text) : e, c.result);
  }

  // Null means something different for each target: no value for an optional, an empty list for a
  // vector, and "" for the plain string in the table above.
  EXPECT_EQ(Deserializer(value_of("null")).read<std::optional<std::string>>(), std::nullopt);
  EXPECT_EQ(Deserializer(value_of("5")).read<std::optional<std::string>>(), "5");
  EXPECT_EQ(Deserializer(value_of("null")).read<std::vector<std::string>>(), std::vector<std::string>{});
  // Elements follow the same scalar rules as a single string; one collection among them fails the
  // whole list, and a lone scalar is not taken as a list of one.
  EXPECT_EQ(Deserializer(value_of("[a, 1, true]")).read<std::vector<std::string>>(),
            (std::vector<std::string>{"a", "1", "true"}));
  EXPECT_EQ(error_text([] { Deserializer(value_of("[a, {b: 1}]")).read<std::vector<std::string>>(); }),
            "Invalid value: expected string");
  EXPECT_EQ(error_text([] { Deserializer(value_of("a")).read<std::vector<std::string>>(); }),
            "Invalid value: expected sequence");

  EXPECT_EQ(Deserializer(value_of("600s")).read<std::chrono::nanoseconds>(), 600s);
  EXPECT_EQ(Deserializer(value_of("1h 30m")).read<std::chrono::nanoseconds>(), 90min);
  EXPECT_EQ(Deserializer(value_of("~")).read<std::optional<std::chrono::nanoseconds>>(), std::nullopt);
  // A duration needs a unit. The integer 600 is first turned into text, which is why the message
  // speaks of a string; null likewise arrives as "" and is refused, unless the target is an
  // optional.
  EXPECT_EQ(error_text([] { Deserializer(value_of("600")).read<std::chrono::nanoseconds>(); }),
            "Serialization error: invalid value: string \"600\", expected a duration");
  EXPECT_EQ(error_text([] { Deserializer(value_of("~")).read<std::chrono::nanoseconds>(); }),
            "Serialization error: invalid value: string \"\", expected a duration");
  // The optional absorbs null, not a value of the wrong kind.
  EXPECT_EQ(error_text([] { Deserializer(value_of("[1s]")).read<std::optional<std::chrono::nanoseconds>>(); }),
            "Invalid value: expected string");
}

// Without an order handle no key order is requested. A caller that passes one keeps its own shared
// pointer and inspects the FieldOrder after the read.
VornConfig read_vorn(const std::string& text, FieldOrderHandle order = nullptr) {
  Metadata md;
  return Deserializer(Parser::parse(text, md), std::move(order)).read<VornConfig>();
}

TEST(RecordReading, DefaultsUnknownKeysAndDuplicates) {
  // A key with no value is null, and a null record reads as all defaults. Leaving the key out
  // altogether is an error, as the empty document below shows.
  const VornConfig empty_project = read_vorn("project:\n");
  EXPECT_EQ(empty_project.project, ProjectConfig{});

  // Unknown keys are skipped at each of the three levels, along with whatever collections they
  // hold, and the known keys after them are still read.
  const VornConfig c = read_vorn(
      "extra: {a: [1, 2]}\n"
      "project:\n"
      "  uri: github.com/o/r\n"
      "  unknown:\n"
      "    - nested: [x]\n"
      "  fs_trace: Yes\n"
      "  default_test_timeout: null\n"
      "  worker:\n"
      "    min_uptime_for_voluntary_restart: 90s\n"
      "    other: 1\n");
  EXPECT_EQ(c.project.uri, "github.com/o/r");
  EXPECT_TRUE(c.project.fs_trace);
  EXPECT_EQ(c.project.default_test_timeout, std::nullopt);
  EXPECT_EQ(c.project.worker.min_uptime_for_voluntary_restart, 90s);
  EXPECT_EQ(c.project.timezone, "UTC");

  struct Case {
    const char* label;
    const char* text;
    std::string error;
  };
  // Value::Mapping keeps repeated keys, so a duplicate is still visible when the record is read
  // and is refused there instead of the last one winning.
  const Case errors[] = {
      {"empty document", "", "Serialization error: missing field `project`"},
      {"duplicate field", "project:\n  timezone: a\n  timezone: b\n", "Serialization error: duplicate field `timezone`"},
      {"not a mapping", "project: 5\n", "Invalid value: expected mapping"},
      {"value error", "project:\n  capture_terminal: 1\n", "Invalid value: expected bool"},
  };
  for (const Case& e : errors) {
    SCOPED_TRACE(e.label);
    EXPECT_EQ(error_text([&] { read_vorn(e.text); }), e.error);
  }
}

TEST(RecordReading, DaemonSettings) {
  Metadata md;
  auto read_daemon = [&](const std::string& text) {
    return Deserializer(Parser::parse(text, md)).read<DaemonConfig>();
  };
  const DaemonConfig d = read_daemon("listen:\n  web_port: 30000\n  extra_listen_addrs: [a, b]\n");
  EXPECT_EQ(d.listen.web_port, 30000);
  // The port is absent from the text, so this is the record's default.
  EXPECT_EQ(d.listen.kv_port, 29119);
  EXPECT_EQ(d.listen.extra_listen_addrs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read_daemon("listen:\n").listen.docker_bridge_addr, "172.17.0.1");
  // A list at its key's column, as most writers emit it: the keys after it are read too.
  const DaemonConfig written_by_a_tool =
      read_daemon("listen:\n  extra_listen_addrs:\n  - 10.0.0.1\n  - 10.0.0.2\n  web_port: 29511\n");
  EXPECT_EQ(written_by_a_tool.listen.web_port, 29511);
  EXPECT_EQ(written_by_a_tool.listen.extra_listen_addrs, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(error_text([&] { read_daemon("other: 1\n"); }), "Serialization error: missing field `listen`");
  // An error from a nested field comes out unchanged, with no key path added.
  EXPECT_EQ(error_text([&] { read_daemon("listen:\n  kv_port: '-1'\n"); }),
            "Invalid value: expected unsigned integer, got '-1'");
}

TEST(RecordReading, RecordsKeyOrderOfEveryMapping) {
  auto order = std::make_shared<FieldOrder>();
  read_vorn("project:\n  timezone: x\n  uri: y\n  worker:\n    min_uptime_for_voluntary_restart: 1m\n", order);
  // The order is finalized after the read and before the learned order is queried.
  order->finalize();
  ASSERT_NE(order->learned_order("ProjectConfig"), nullptr);
  // The learned order follows the text, where timezone stands before uri.
  EXPECT_EQ(*order->learned_order("ProjectConfig"), (std::vector<std::string_view>{"timezone", "uri", "worker"}));
  EXPECT_NE(order->declared_fields("WorkerConfig"), nullptr);

  auto null_project = std::make_shared<FieldOrder>();
  read_vorn("project:\n", null_project);
  EXPECT_EQ(null_project->declared_fields("ProjectConfig"), nullptr) << "nothing recorded for a null record";
}

// Gives each test a fresh directory of its own, removed with its contents afterwards, so fixed
// file names can't collide.
class FromFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/yaml_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const std::string& name, const std::string& text) {
    const std::filesystem::path p = dir_ / name;
    // Binary mode keeps the bytes as given, which the case with invalid UTF-8 relies on. The
    // temporary stream closes at the end of the statement, so the text is on disk before the
    // caller opens the file.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(FromFile, ReadsRecordMetadataAndOrder) {
  const auto p = write("config.yaml", "# id\nproject:\n  timezone: Europe/London  # tz\n  uri: github.com/o/r\n");
  const RichYaml<VornConfig> r = rich_yaml::from_file<VornConfig>(p);
  EXPECT_EQ(r.value.project.timezone, "Europe/London");
  EXPECT_EQ(r.metadata.find(path::Path{path::Segment::key("project"), path::Segment::key("timezone")})->tail, "tz");
  // from_file finalizes the order itself, unlike the test above that passes its own FieldOrder.
  EXPECT_TRUE(r.metadata.field_order.finalized());
  EXPECT_EQ(*r.metadata.field_order.learned_order("ProjectConfig"), (std::vector<std::string_view>{"timezone", "uri"}));
}

TEST_F(FromFile, FailuresNameTheFile) {
  struct Case {
    const char* label;
    std::string name;
    std::optional<std::string> text;
    std::string error;  // after "<path>: "
  };
  // A case without text writes no file, so the path points at nothing. In the second case \xe9
  // opens a multi-byte UTF-8 sequence that the line feed after it breaks.
  const Case cases[] = {
      {"missing file", "missing.yaml", std::nullopt, "Serialization error: No such file or directory (os error 2)"},
      {"not UTF-8", "latin1.yaml", "project:\n  timezone: \xe9\n", "Serialization error: stream did not contain valid UTF-8"},
      {"syntax", "bad.yaml", "project:\n  uri: !x\n", "Unsupported YAML feature: Tags are not supported"},
      {"empty file", "empty.yaml", "", "Serialization error: missing field `project`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::filesystem::path p = c.text ? write(c.name, *c.text) : dir_ / c.name;
    // error_text would keep the message alone; catching here gives access to the kind, path and
    // source as well.
    try {
      rich_yaml::from_file<VornConfig>(p);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InFile);
      EXPECT_EQ(e.path(), p);
      EXPECT_EQ(e.message(), p.string() + ": " + c.error);
      // The wrapped error must not be InFile too, so the path is added once.
      EXPECT_NE(e.source()->kind(), ErrorKind::InFile);
    }
  }
}

}  // namespace
}  // namespace vorn::yaml
