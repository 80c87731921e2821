// The coverage export (`export_coverage`) of 1,000 modules with 100 probe lines each (10^5
// lines, 80 % hit), sources committed in Git, to each format, against coverage.py's own
// `python3 -m coverage xml` over its data file for the same files and lines, run as a
// process in the same run.
//
// Counters:
//   ratio_vs_coverage_py  mean time of one export over the mean time of one
//                         `coverage xml` process (start to exit), measured right after
//   coverage_py_ms        that process's mean time
//
// BM_CoverageReport: the end-of-run coverage figures (`PGraphCoverage::create`) of the same
// graph, sources read from the files, against `python3 -m coverage report` over the same data.
//
// The project (a Git repository) and coverage.py's data file are made once per run in a
// temporary directory and removed at exit.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "base/log.h"
#include "cov_export/export.h"
#include "env/workspace.h"
#include "graph_serde/mem/stable_alloc.h"
#include "live/coverage_report.h"
#include "live/lang_session.h"
#include "pgraph/core_pgraph.h"
#include "pgraph/job_ref.h"
#include "pgraph/module.h"

namespace {

namespace fs = std::filesystem;
using namespace vorn;

constexpr int kModules = 1000;
constexpr int kLines = 100;

bool hit_line(int line) { return (line - 1) % 5 != 0; }

int run_shell(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string module_text(int m) {
  std::string text;
  for (int l = 1; l <= kLines; ++l) text += fmt::format("value_{}_{} = {} * 3 + 1\n", m, l, l);
  return text;
}

std::string module_rel(int m) { return fmt::format("p{}/m{:03}.py", m / 100, m % 100); }

struct Setup {
  fs::path base;
  fs::path proj;
  fs::path their_data;
  graph_serde::StableAllocRef arena = graph_serde::StableAlloc::create();
  pgraph::CorePGraph graph = pgraph::CorePGraph::create(*arena, pgraph::JobRef{});
  std::optional<env::Workspace> ws;

  Setup() {
    char tmpl[] = "/tmp/vorn-bench-cov-export-XXXXXX";
    base = ::mkdtemp(tmpl);
    proj = base / "proj";
    their_data = base / "theirs.coverage";
    for (int m = 0; m < kModules; ++m) {
      fs::create_directories((proj / module_rel(m)).parent_path());
      std::ofstream(proj / module_rel(m)) << module_text(m);
    }
    const std::string git = fmt::format(
        "HOME='{}' GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@example.com GIT_COMMITTER_NAME=t "
        "GIT_COMMITTER_EMAIL=t@example.com git",
        base.string());
    if (run_shell(fmt::format("cd '{}' && {} init -q -b main && {} add -A && {} commit -q -m c", proj.string(), git, git,
                              git)) != 0)
      std::abort();
    // coverage.py's data for the same lines, written through its own API.
    std::ofstream(base / "make_data.py") << fmt::format(
        "import coverage, sys\n"
        "d = coverage.CoverageData(sys.argv[1])\n"
        "lines = {{}}\n"
        "for m in range({}):\n"
        "    path = '{}/p%d/m%03d.py' % (m // 100, m % 100)\n"
        "    lines[path] = [l for l in range(1, {} + 1) if (l - 1) % 5 != 0]\n"
        "d.add_lines(lines)\n"
        "d.write()\n",
        kModules, proj.string(), kLines);
    if (run_shell(fmt::format("/usr/bin/python3 '{}' '{}'", (base / "make_data.py").string(), their_data.string())) != 0)
      std::abort();

    log::set_min_level(log::Level::Warning);
    ws.emplace(env::Workspace::create(proj, env::CiMeta{}));
    for (int m = 0; m < kModules; ++m) {
      const std::string text = module_text(m);
      const std::string rel = module_rel(m);
      pgraph::ModuleInit init = pgraph::ModuleInit::with_alloc({rel, nullptr, 0}, *arena);
      pgraph::ModuleCore& core = arena->alloc(pgraph::ModuleCore::create(
          *arena, init, {ws->current_project->root, rel}, pgraph::ModuleHash::create(*ws->current_project->root, rel, text)));
      pgraph::SourceModuleCore* mod =
          graph.modules
              .push_box(pgraph::SourceModuleCore::create(*arena, &core,
                                                         pgraph::SourceOffset(static_cast<uint32_t>(text.size())),
                                                         kLines, pgraph::GitHash::blob(std::string_view(text))))
              .get();
      uint32_t offset = 0;
      std::vector<uint32_t>& hits = graph.global_hits[mod];
      for (int l = 1; l <= kLines; ++l) {
        if (hit_line(l)) hits.push_back(static_cast<uint32_t>(l - 1));
        mod->probe_offsets.push_back(pgraph::SourceOffset(offset));
        offset += static_cast<uint32_t>(fmt::formatted_size("value_{}_{} = {} * 3 + 1\n", m, l, l));
      }
    }
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// One coverage.py command over its data file, output discarded; seconds from start to exit.
double coverage_py_seconds(const char* command) {
  const Setup& s = setup();
  const auto start = std::chrono::steady_clock::now();
  if (run_shell(fmt::format("cd '{}' && /usr/bin/python3 -m coverage {} --data-file '{}' > /dev/null", s.proj.string(),
                            command, s.their_data.string())) != 0)
    std::abort();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
double coverage_py_xml_seconds() { return coverage_py_seconds("xml -q -o theirs.xml"); }

// Each module's file, read when first asked for.
class DiskLoader : public vorn::live::SourceLoader {
 public:
  explicit DiskLoader(fs::path dir) : dir_(std::move(dir)) {}
  const pgraph::SourceFile* find_source_file(const vorn::lpath::LogicalPath& path) override {
    auto [it, fresh] = files_.try_emplace(std::string(path.rel_path));
    if (fresh) it->second = pgraph::SourceFile::create(dir_ / path.rel_path);
    return &*it->second;
  }

 private:
  fs::path dir_;
  std::unordered_map<std::string, std::optional<pgraph::SourceFile>> files_;
};

void export_to(benchmark::State& state, cov_export::CovFormat format, const char* out) {
  Setup& s = setup();
  const auto start = std::chrono::steady_clock::now();
  int64_t calls = 0;
  for (auto _ : state) {
    auto totals = cov_export::export_coverage(s.graph, *s.ws, s.proj, format, s.base / out);
    if (totals.total_lines != uint64_t{kModules} * kLines) state.SkipWithError("wrong totals");
    ++calls;
  }
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
  double theirs = 0;
  constexpr int kRuns = 3;
  for (int i = 0; i < kRuns; ++i) theirs += coverage_py_xml_seconds();
  theirs /= kRuns;
  state.counters["coverage_py_ms"] = theirs * 1e3;
  state.counters["ratio_vs_coverage_py"] = ours / theirs;
}

void BM_CovExport_Xml(benchmark::State& state) { export_to(state, cov_export::CovFormat::Xml, "ours.xml"); }
void BM_CovExport_PyCoverage(benchmark::State& state) {
  export_to(state, cov_export::CovFormat::PyCoverage, "ours.coverage");
}
void BM_CoveragePy_Xml(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(coverage_py_xml_seconds());
}

void BM_CoverageReport(benchmark::State& state) {
  Setup& s = setup();
  const auto start = std::chrono::steady_clock::now();
  int64_t calls = 0;
  for (auto _ : state) {
    DiskLoader loader(s.proj);
    auto cov = vorn::live::PGraphCoverage::create(s.graph, loader);
    if (cov.report.total_lines != uint64_t{kModules} * kLines) state.SkipWithError("wrong totals");
    ++calls;
  }
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
  double theirs = 0;
  constexpr int kRuns = 3;
  for (int i = 0; i < kRuns; ++i) theirs += coverage_py_seconds("report");
  theirs /= kRuns;
  state.counters["coverage_py_ms"] = theirs * 1e3;
  state.counters["ratio_vs_coverage_py"] = ours / theirs;
}

BENCHMARK(BM_CovExport_Xml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CovExport_PyCoverage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoveragePy_Xml)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_CoverageReport)->Unit(benchmark::kMillisecond);

}  // namespace
