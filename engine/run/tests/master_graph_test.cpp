// The master's end-of-run work on a real Python session: never-imported files, the coverage
// totals, the registry report.
#include <gtest/gtest.h>

#include "master_fakes.h"
#include "run/master_graph.h"
#include "py_source/tests/session_fixture.h"

namespace vorn::run {
namespace {

using testing::has_line;

TEST(MasterGraph, TotalsAndRegistryReport) {
  py_source::testing::SessionFixture f;
  f.file("pkg/__init__.py");
  f.file("pkg/reg.py", "def f():\n    pass\n\n\ndef g():\n    pass\n\n\nREG = {\"a\": f, \"b\": g}\n");
  f.file("pkg/never.py", "x = 1\n");
  py_source::PySession& s = f.start();
  f.by_name("pkg.reg");
  testing::MasterLogs logs;
  const scheduler::CoverageReport totals = master_coverage_totals(s, f.proj());
  auto lines = logs.take();
  EXPECT_TRUE(has_line(lines, "INFO Coverage: 1 files not loaded")) << "pkg/never.py";
  EXPECT_EQ(totals.not_loaded_files, 1u);
  size_t elements = 0;
  for (const auto& m : s.source_modules) elements += m->file->registry_elements.size();
  master_graph_reports(s);
  lines = logs.take();
  EXPECT_EQ(has_line(lines, fmt::format("Hires registry ({} elements): ", elements)), elements > 0);
}

// Twelve classes holding registries of 3 to 14 elements: only the ten largest are logged,
// largest first, each at its code unit's source range.
TEST(MasterGraph, RegistryReportShowsTheTenLargest) {
  py_source::testing::SessionFixture f;
  f.file("pkg/__init__.py");
  std::string text = "def h():\n    pass\n\n\n";
  for (int u = 0; u < 12; ++u) {
    text += fmt::format("class C{}:\n    REG = {{\n", u);
    for (int i = 0; i < u + 3; ++i) text += fmt::format("        'k{}': h,\n", i);
    text += "    }\n\n\n";
  }
  f.file("pkg/reg.py", text);
  py_source::PySession& s = f.start();
  f.by_name("pkg.reg");
  testing::MasterLogs logs;
  master_graph_reports(s);
  std::vector<std::string> shown;
  for (const auto& l : logs.take())
    if (l.starts_with("INFO Hires registry (")) shown.push_back(l);
  ASSERT_EQ(shown.size(), 10u);
  for (size_t i = 0; i < shown.size(); ++i) {
    SCOPED_TRACE(shown[i]);
    EXPECT_TRUE(shown[i].starts_with(fmt::format("INFO Hires registry ({} elements): ", 14 - i)));
    EXPECT_NE(shown[i].find("pkg/reg.py\", line "), std::string::npos);
  }
}

}  // namespace
}  // namespace vorn::run
