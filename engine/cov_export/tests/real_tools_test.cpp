// The exported files in the real tools: a sample project run under coverage.py, a program
// graph built from that run (probes at the starts of coverage.py's statement lines, its
// executed lines hit, the hits spread over global hits, unit and span collectors), both
// formats exported, then read by coverage.py and xmllint and compared with coverage.py's own
// data and report.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include <fmt/format.h>

#include "cov_export/collect.h"
#include "cov_export/export.h"
#include "cov_fixture.h"
#include "env_fixture.h"
#include "env/ci_meta.h"
#include "env/workspace.h"

namespace vorn::cov_export {
namespace {

using namespace testing;
namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";

const std::pair<const char*, const char*> kSample[] = {
    {"pkg/__init__.py", "from .util import helper\n"},
    {"pkg/util.py",
     "def helper(x):\n"
     "    total = (x +\n"
     "             1)\n"
     "    return total\n"
     "\n"
     "\n"
     "def never_called():\n"
     "    return \"never\"\n"},
    {"pkg/a&b.py", "VALUE = 3\n\n\ndef triple(x):\n    return x * VALUE\n\n\ndef unused():\n    pass\n"},
    {"pkg/sub/__init__.py", ""},
    {"pkg/sub/deep.py", "import os\nif os.sep == '#':\n    X = 1\nelse:\n    X = 2\n"},
    {"tests/test_sample.py",
     "import importlib.util\n"
     "import pathlib\n"
     "\n"
     "from pkg.util import helper\n"
     "import pkg.sub.deep\n"
     "\n"
     "\n"
     "def load_amp():\n"
     "    path = pathlib.Path(__file__).parent.parent / 'pkg' / 'a&b.py'\n"
     "    spec = importlib.util.spec_from_file_location('pkg.a_and_b', path)\n"
     "    mod = importlib.util.module_from_spec(spec)\n"
     "    spec.loader.exec_module(mod)\n"
     "    return mod\n"
     "\n"
     "\n"
     "def test_helper():\n"
     "    assert helper(1) == 2\n"
     "\n"
     "\n"
     "def test_amp():\n"
     "    assert load_amp().triple(2) == 6\n"},
};

std::string in(const fs::path& dir, const std::string& command) {
  return fmt::format("cd '{}' && PYTHONDONTWRITEBYTECODE=1 {} -m {}", dir.string(), kPython, command);
}

TEST(RealTools, CoveragePyAndXmllintAgree) {
  // Both are listed in scripts/packages/cov_export.txt: a missing one fails, not skips.
  ASSERT_EQ(shell(fmt::format("{} -m coverage --version && xmllint --version", kPython)), 0)
      << "coverage.py or xmllint missing";

  env::testing::TempDir tmp;
  env::testing::GitCli cli{tmp.path() / "home"};
  const fs::path proj = tmp.path() / "proj";
  cli.init(proj);
  for (const auto& [rel, text] : kSample) env::testing::write_file(proj / rel, text);
  cli.git(proj, "add -A");
  cli.git(proj, "commit -q -m sample");

  std::string out;
  ASSERT_EQ(shell(in(proj, "coverage run --source=. -m pytest -q -p no:cacheprovider"), &out), 0) << out;
  ASSERT_EQ(shell(in(proj, "coverage json -q -o cov.json"), &out), 0) << out;
  const nlohmann::json measured = nlohmann::json::parse(env::testing::read_file(proj / "cov.json"));

  // The graph of that run.
  env::Workspace ws = env::Workspace::create(proj, env::CiMeta{});
  GraphBuilder b;
  std::map<fs::path, std::pair<std::vector<uint32_t>, std::vector<uint32_t>>> theirs;  // executed, missing
  pgraph::SourceModuleCore* first = nullptr;
  for (const auto& [rel, file] : measured.at("files").items()) {
    const std::string text = env::testing::read_file(proj / rel);
    auto executed = file.at("executed_lines").get<std::vector<uint32_t>>();
    auto missing = file.at("missing_lines").get<std::vector<uint32_t>>();
    // An empty module is recorded as having run line 0; it has no statements.
    std::erase(executed, 0u);
    std::vector<uint32_t> statements = executed;
    statements.insert(statements.end(), missing.begin(), missing.end());
    std::sort(statements.begin(), statements.end());
    pgraph::SourceModuleCore* m = b.add_module(ws.current_project->root, rel, text, line_starts(text, statements));
    if (first == nullptr) first = m;
    std::vector<uint32_t> hit;
    for (uint32_t i = 0; i < statements.size(); ++i)
      if (std::binary_search(executed.begin(), executed.end(), statements[i])) hit.push_back(i);
    b.graph.global_hits[m];  // met even without statements
    b.spread_hits(m, first, hit);
    theirs[proj / rel] = {executed, missing};
  }
  ASSERT_EQ(theirs.size(), 6u) << measured.dump();

  const std::vector<FileCoverage> records = collect_coverage(b.graph, ws, proj);
  ASSERT_EQ(records.size(), theirs.size());
  ExportTotals expected;
  for (const FileCoverage& r : records) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.covered, theirs.at(r.path).first);
    EXPECT_EQ(r.missed, theirs.at(r.path).second);
    expected.files += 1;
    expected.covered_lines += r.covered.size();
    expected.total_lines += r.covered.size() + r.missed.size();
  }
  EXPECT_EQ(export_coverage(b.graph, ws, proj, CovFormat::PyCoverage, tmp.path() / "ours.coverage"), expected);
  EXPECT_EQ(export_coverage(b.graph, ws, proj, CovFormat::Xml, tmp.path() / "ours.xml"), expected);

  // coverage.py reads our data file: the lines it holds are our covered lines.
  ASSERT_EQ(shell(fmt::format("{} -c 'import sys, coverage\n"
                              "d = coverage.CoverageData(sys.argv[1]); d.read()\n"
                              "for f in sorted(d.measured_files()): print(f, sorted(d.lines(f)))' '{}'",
                              kPython, (tmp.path() / "ours.coverage").string()),
                  &out),
            0)
      << out;
  std::string want;
  for (const FileCoverage& r : records) want += fmt::format("{} [{}]\n", r.path.string(), fmt::join(r.covered, ", "));
  EXPECT_EQ(out, want);

  // Its report over our file is its report over its own data, and its total is our triple.
  std::string ours_report, their_report;
  ASSERT_EQ(shell(in(proj, fmt::format("coverage report --data-file '{}'", (tmp.path() / "ours.coverage").string())),
                  &ours_report),
            0)
      << ours_report;
  ASSERT_EQ(shell(in(proj, "coverage report"), &their_report), 0) << their_report;
  EXPECT_EQ(ours_report, their_report);
  const auto total_at = ours_report.find("TOTAL");
  ASSERT_NE(total_at, std::string::npos);
  unsigned stmts = 0, miss = 0;
  ASSERT_EQ(std::sscanf(ours_report.c_str() + total_at, "TOTAL %u %u", &stmts, &miss), 2) << ours_report;
  EXPECT_EQ(stmts, expected.total_lines);
  EXPECT_EQ(stmts - miss, expected.covered_lines);

  // Both reports are valid coverage-04 and say the same.
  ASSERT_EQ(shell(in(proj, fmt::format("coverage xml -q -o '{}'", (tmp.path() / "theirs.xml").string())), &out), 0)
      << out;
  EXPECT_EQ(xmllint_errors(tmp.path() / "ours.xml", true), std::nullopt);
  EXPECT_EQ(xmllint_errors(tmp.path() / "theirs.xml", false), std::nullopt);
  EXPECT_EQ(shell(fmt::format("{} '{}/compare_cobertura.py' '{}' '{}'", kPython, VORN_SOURCE_DIR "/engine/cov_export/tests",
                              (tmp.path() / "ours.xml").string(), (tmp.path() / "theirs.xml").string()),
                  &out),
            0)
      << out;
}

}  // namespace
}  // namespace vorn::cov_export
