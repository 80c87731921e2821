// The Cobertura report: exact bytes, the edge cases of rates and escapes, validity against
// the checked-in document type, and replacement of the file whole.
#include "cov_export/cobertura.h"

#include <gtest/gtest.h>

#include "cov_fixture.h"
#include "env_fixture.h"
#include "write_failures.h"

namespace vorn::cov_export {
namespace {

using namespace testing;
using std::chrono::system_clock;

// The 123 milliseconds past the full second would be lost if the timestamp were taken in seconds
// and scaled up.
const system_clock::time_point kNow = system_clock::time_point(std::chrono::milliseconds(1700000000123));

// The address is spelled out instead of taken from kCoberturaDtdUrl, so the expected bytes do not
// follow a change to that constant.
constexpr std::string_view kHead =
    "<?xml version=\"1.0\" ?>\n"
    "<!DOCTYPE coverage SYSTEM \"http://cobertura.sourceforge.net/xml/coverage-04.dtd\">\n";

TEST(Cobertura, Bytes) {
  std::vector<FileCoverage> records{
      {"/r/pkg/a.py", "pkg/a.py", {1, 4}, {2}},
      {"/r/b.py", "b.py", {}, {}},
  };
  EXPECT_EQ(cobertura_xml("/r", records, kNow),
            std::string(kHead) +
                "<coverage version=\"1.0\" timestamp=\"1700000000123\" lines-valid=\"3\" lines-covered=\"2\" "
                "line-rate=\"0.6667\" branches-valid=\"0\" branches-covered=\"0\" branch-rate=\"0\" complexity=\"0\">"
                "<sources><source>/r</source></sources><packages>"
                "<package name=\".\" line-rate=\"0.6667\" branch-rate=\"0\" complexity=\"0\"><classes>"
                "<class name=\"pkg/a.py\" filename=\"pkg/a.py\" line-rate=\"0.6667\" branch-rate=\"0\" "
                "complexity=\"0\"><methods/><lines><line number=\"1\" hits=\"1\"/><line number=\"2\" hits=\"0\"/>"
                "<line number=\"4\" hits=\"1\"/></lines></class>"
                "<class name=\"b.py\" filename=\"b.py\" line-rate=\"1\" branch-rate=\"0\" complexity=\"0\">"
                "<methods/><lines/></class>"
                "</classes></package></packages></coverage>\n");
  // Without records the package element is still written, around an empty class list and with rate
  // 1.
  EXPECT_EQ(cobertura_xml("/r", {}, kNow),
            std::string(kHead) +
                "<coverage version=\"1.0\" timestamp=\"1700000000123\" lines-valid=\"0\" lines-covered=\"0\" "
                "line-rate=\"1\" branches-valid=\"0\" branches-covered=\"0\" branch-rate=\"0\" complexity=\"0\">"
                "<sources><source>/r</source></sources><packages>"
                "<package name=\".\" line-rate=\"1\" branch-rate=\"0\" complexity=\"0\"><classes/></package>"
                "</packages></coverage>\n");
}

// An empty total gives the bare "1", while 5 of 5 gives "1.0000". The last case pins rounding over
// truncation: 0.99999 becomes "1.0000" although one line is missed.
TEST(Cobertura, Rates) {
  struct {
    uint64_t covered, total;
    const char* text;
  } cases[] = {{0, 0, "1"}, {0, 3, "0.0000"}, {1, 3, "0.3333"}, {2, 3, "0.6667"},
               {1, 2, "0.5000"}, {5, 5, "1.0000"}, {1, 8, "0.1250"}, {99999, 100000, "1.0000"}};
  for (const auto& c : cases) EXPECT_EQ(cobertura_rate(c.covered, c.total), c.text) << c.covered << "/" << c.total;
}

// Before 1970 the milliseconds since the epoch are negative: 0 is written.
TEST(Cobertura, ClockBefore1970) {
  // One day before the epoch, that is -86400000 milliseconds.
  const std::string xml = cobertura_xml("/r", {}, system_clock::time_point(-std::chrono::hours(24)));
  // The surrounding spaces and quotes make this match the entire attribute, not a longer number
  // ending in 0.
  EXPECT_NE(xml.find(" timestamp=\"0\" "), std::string::npos);
}

// Tab, line feed and carriage return need character references in an attribute, since a parser
// would normalize them to spaces. Characters that XML 1.0 forbids even as references become
// U+FFFD, as do invalid UTF-8 bytes. The string with a NUL is given its length, 7, or it would end
// at that byte.
TEST(Cobertura, Escapes) {
  struct {
    const char* label;
    std::string name;
    std::string attr;  // as written in the name and filename attributes
  } cases[] = {
      {"ampersand", "a&b.py", "a&amp;b.py"},
      {"markup and quote", "<x>\"'.py", "&lt;x&gt;&quot;'.py"},
      {"tab, line feed, carriage return", "a\tb\nc\rd", "a&#9;b&#10;c&#13;d"},
      {"other controls", std::string("a\x01" "b\x1f" "c\0d", 7), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD" "d"},
      {"non-characters", "x\xEF\xBF\xBE\xEF\xBF\xBF", "x\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"invalid UTF-8", "x\xff.py", "x\xEF\xBF\xBD.py"},
      {"kept as is", "\xC3\xA9\x7f\xEF\xBF\xBD.py", "\xC3\xA9\x7f\xEF\xBF\xBD.py"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Only the record's name is awkward, the path stays plain, so the expected text can come from
    // the name alone.
    const std::string xml = cobertura_xml("/r", {{"/r/x", c.name, {1}, {}}}, kNow);
    EXPECT_NE(xml.find(fmt::format("<class name=\"{}\" filename=\"{}\" ", c.attr, c.attr)), std::string::npos) << xml;
  }
  // In the source element: markup escaped, tab and line feed as they are, a carriage return
  // as a reference (a parser would read it as a line feed).
  const std::string xml = cobertura_xml("/r&\t\n\r<d>\x01", {}, kNow);
  EXPECT_NE(xml.find("<source>/r&amp;\t\n&#13;&lt;d&gt;\xEF\xBF\xBD</source>"), std::string::npos) << xml;
}

// xmllint reads every report as valid coverage-04, including the awkward names, and reads
// the names back unchanged (control characters aside).
TEST(Cobertura, ValidAgainstTheDocumentType) {
  env::testing::TempDir tmp;
  // The files cover mixed lines, no lines, only missed lines and a name full of special
  // characters. That name passes its length, 19, to keep the NUL and what follows it.
  std::vector<FileCoverage> records{
      {"/r/a&b.py", "a&b.py", {1, 2}, {3}},
      {"/r/e", "e", {}, {}},
      {"/r/m", "m", {}, {7, 9}},
      {"/r/c", std::string("tab\tlf\ncr\rnul\0<\"q\">", 19), {1}, {}},
  };
  struct {
    const char* label;
    std::vector<FileCoverage> records;
  } cases[] = {{"files", records}, {"no files", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto path = tmp.path() / "coverage.xml";
    // The root carries a control character and a carriage return, so the source element is
    // validated with awkward text too.
    write_cobertura_xml(path, "/r\x01\r", c.records);
    EXPECT_EQ(xmllint_errors(path, true), std::nullopt);
  }
  // Written again because the loop ended with the report that has no files. XPath counts from 1,
  // so class[4] is the last record.
  write_cobertura_xml(tmp.path() / "coverage.xml", "/r", records);
  std::string out;
  ASSERT_EQ(shell(fmt::format("xmllint --nonet --xpath 'string(//class[4]/@filename)' '{}'",
                              (tmp.path() / "coverage.xml").string()),
                  &out),
            0)
      << out;
  // Strips the newline xmllint prints after the value; the name itself ends in ">", so nothing of
  // it is lost.
  if (out.ends_with('\n')) out.pop_back();
  EXPECT_EQ(out, "tab\tlf\ncr\rnul\xEF\xBF\xBD<\"q\">");
}

TEST(Cobertura, ReplacedWholeOrNotAtAll) {
  env::testing::TempDir tmp;
  const std::vector<FileCoverage> records{{"/r/a.py", "a.py", {1}, {2}}};
  const auto path = tmp.path() / "cov.xml";
  // Overwriting in place without truncating would leave a tail of "x", which the check of the
  // report's ending would catch.
  env::testing::write_file(path, std::string(100000, 'x'));  // longer than the report
  write_cobertura_xml(path, "/r", records);
  const std::string written = env::testing::read_file(path);
  EXPECT_TRUE(written.starts_with(kHead));
  EXPECT_TRUE(written.ends_with("</coverage>\n"));
  // The helper chooses the destination and gets the writer as a callback, so the same records go
  // through each failure it sets up.
  expect_failed_writes_leave_nothing(
      tmp.path(), [&](const std::filesystem::path& p) { write_cobertura_xml(p, "/r", records); });
}

}  // namespace
}  // namespace vorn::cov_export
