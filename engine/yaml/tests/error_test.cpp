/*
 * Checks the two text forms of the six kinds of yaml::Error built here, the display form for
 * messages and the debug form that names the kind and its fields, and then how errors nest.
 * in_file wraps another Error as its source, and the display text of the wrapper already contains
 * that of the source. The last test passes a yaml::Error through vorn::Error::wrap to check the
 * joined text of the chain.
 */
#include "yaml/error.h"

#include <gtest/gtest.h>

#include "base/fmt_util.h"

namespace vorn::yaml {
namespace {

TEST(YamlError, DisplayAndDebugForms) {
  struct Case {
    const char* label;
    Error error;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {"syntax", Error::syntax("bad \"x\"", 3, 7), "Syntax error at line 3, column 7: bad \"x\"",
       R"(Syntax { message: "bad \"x\"", line: 3, column: 7 })"},
      {"eof", Error::unexpected_eof("template"), "Unexpected end of input while parsing template",
       R"(UnexpectedEof { context: "template" })"},
      {"unsupported", Error::unsupported("Tags are not supported"), "Unsupported YAML feature: Tags are not supported",
       R"(Unsupported { feature: "Tags are not supported" })"},
      {"invalid value", Error::invalid_value("expected bool"), "Invalid value: expected bool",
       R"(InvalidValue { message: "expected bool" })"},
      {"serialization", Error::serialization("missing field `project`"),
       "Serialization error: missing field `project`", R"(Serialization { message: "missing field `project`" })"},
      {"in file", Error::in_file("/p/config.yaml", Error::syntax("x", 1, 0)),
       "/p/config.yaml: Syntax error at line 1, column 0: x",
       R"(InFile { path: "/p/config.yaml", source: Syntax { message: "x", line: 1, column: 0 } })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(fmt::format("{}", debug(c.error)), c.debug);
    // Among these kinds only in_file carries a source, so comparing the two booleans also requires
    // a null pointer for the other five.
    EXPECT_EQ(c.error.source() != nullptr, c.error.kind() == ErrorKind::InFile);
  }
}

TEST(YamlError, InFileNestsAndChains) {
  const Error inner = Error::in_file("b.yaml", Error::invalid_value("expected string"));
  // Each in_file puts its path and a colon before the text of what it wraps, so two levels give
  // "a.yaml: b.yaml: " before the innermost message.
  const Error outer = Error::in_file("a.yaml", inner);
  EXPECT_EQ(outer.message(), "a.yaml: b.yaml: Invalid value: expected string");
  ASSERT_NE(outer.source(), nullptr);
  EXPECT_EQ(outer.source()->kind(), ErrorKind::InFile);
  // Two steps down the chain lies the invalid_value error; detail() gives its bare text, without
  // the "Invalid value: " that message() puts before it.
  EXPECT_EQ(outer.source()->source()->detail(), "expected string");
  // The chain form says the source once: it is part of the text, not a cause of its own.
  EXPECT_EQ(fmt::format("{:#}", Error::in_file("a.yaml", Error::unsupported("x"))),
            "a.yaml: Unsupported YAML feature: x");
  EXPECT_EQ(fmt::format("{:#}", outer), "a.yaml: b.yaml: Invalid value: expected string");
}

TEST(YamlError, CallersWrapItAsACause) {
  try {
    try {
      throw Error::serialization("Metadata at the following paths was not written: {\"x\"}");
    } catch (const Error&) {
      // wrap is given only the new context, so it takes the cause from the exception being handled
      // and has to be called inside the catch block.
      throw vorn::Error::wrap("Writing config to /p/.vorn/config.yaml");
    }
  } catch (const vorn::Error& e) {
    EXPECT_EQ(fmt::format("{:#}", e),
              "Writing config to /p/.vorn/config.yaml: Serialization error: Metadata at the following paths was not "
              "written: {\"x\"}");
  }
}

}  // namespace
}  // namespace vorn::yaml
