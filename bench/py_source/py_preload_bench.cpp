// `preload` over the real import path of Debian's /usr/bin/python3, against the anchor: the
// interpreter's own `pkgutil.iter_modules` over the same directories, timed inside the
// interpreter, in the same run. Ratio = BM_Preload_Debian / BM_Preload_IterModulesAnchor.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "env/ci_meta.h"
#include "env/workspace.h"
#include "lpath/logical_root.h"
#include "py_source/py_session.h"

namespace {

namespace fs = std::filesystem;

// Times a session's `preload` over the interpreter's import directories, and
// `pkgutil.iter_modules` over the same ones. `run` collects a command's standard output and gives
// an empty string if the pipe can't be opened; it drops the exit status, so callers judge by the
// text alone. The directory list is asked for once and kept, and both benchmarks skip when it is
// empty. The first builds a project in a temporary directory, then a new session per iteration;
// the second starts an interpreter per iteration, which times itself.
std::string run(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The interpreter's existing import directories.
const std::vector<std::string>& import_dirs() {
  // An empty answer is kept too, so a failed query isn't tried again in this process.
  static const std::vector<std::string> dirs = [] {
    std::vector<std::string> out;
    // `-I` keeps environment variables and the user's site directory from altering the path. The
    // filter also drops entries that aren't directories, such as a zip archive.
    const std::string text =
        run("cd / && /usr/bin/python3 -I -c \"import sys, os; print('\\n'.join(p for p in sys.path if p and os.path.isdir(p)))\"");
    size_t start = 0;
    while (start < text.size()) {
      const size_t nl = text.find('\n', start);
      // A last line without a newline ends at the text's end. For "/a\n/b" the second pass has
      // start 3 and end 5, then start becomes 6 and the loop stops.
      const size_t end = nl == std::string::npos ? text.size() : nl;
      if (end > start) out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }();
  return dirs;
}

// Only "builtins", under the named root: the scan itself needs no interpreter.
class BuiltinsLoader : public vorn::py_source::PyBinaryLoader {
 public:
  vorn::py_source::LoadResult load_module(vorn::py_source::PySession& s, std::string_view name) override {
    // Any other name gets an error value, so no module is loaded through an interpreter.
    if (name != "builtins") return vorn::live::Error::message("no interpreter");
    return s.create_binary_module({name, s.live->root_env, 0},
                                  {vorn::lpath::LogicalRootRegistry::get().named_root(), name}, std::nullopt,
                                  std::nullopt);
  }
  std::optional<fs::path> find_module_origin(vorn::py_source::PySession&, std::string_view, const fs::path&) override {
    return std::nullopt;
  }
  void print_stack() override {}
};

void BM_Preload_Debian(benchmark::State& state) {
  if (import_dirs().empty()) return state.SkipWithError("/usr/bin/python3 gave no import path");
  vorn::log::set_min_level(vorn::log::Level::Warning);
  // The loader above takes the named root from this registry, so it is initialised before a
  // session exists.
  vorn::lpath::LogicalRootRegistry::init();
  // `mkdtemp` overwrites the X's in place, so the string has to be mutable.
  std::string tmpl = (fs::temp_directory_path() / "vorn-bm-preload-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return state.SkipWithError("mkdtemp failed");
  // Resolves symbolic links, in case the temporary directory is reached through one.
  const fs::path proj = fs::canonical(tmpl);
  fs::create_directories(proj / ".vorn");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // workspace is created from this directory.
  std::ofstream(proj / ".vorn/config.yaml") << "project:\n  timezone: UTC\n";
  // Sessions receive a raw pointer to this, so it is declared outside the loop and outlives each
  // of them.
  auto workspace = std::make_unique<vorn::env::Workspace>(vorn::env::Workspace::create(proj, vorn::env::CiMeta{}));
  size_t modules = 0;
  for (auto _ : state) {
    // Rebuilt each time because the session takes it by move.
    vorn::py_source::PySessionConfig cfg;
    cfg.venv.dir = "/usr";
    cfg.venv.last_import_dirs.push_back(proj);
    for (const std::string& d : import_dirs()) cfg.venv.last_import_dirs.emplace_back(d);
    cfg.venv.bin_exts = {"cpython-311-x86_64-linux-gnu.so", "abi3.so", "so"};
    auto session = vorn::py_source::PySession::create(vorn::py_source::PySessionContext{
        vorn::live::SessionContext{"", {}, nullptr, false, false}, std::move(cfg), std::make_shared<BuiltinsLoader>(),
        workspace.get()});
    // Creating the session happens before this point and destroying it after the time is set, so
    // neither is counted.
    const auto t0 = std::chrono::steady_clock::now();
    session->preload();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    modules = session->modules_by_name.size();
  }
  state.counters["modules"] = static_cast<double>(modules);
  // With an error code, a failed cleanup doesn't throw out of the benchmark.
  std::error_code ec;
  fs::remove_all(proj, ec);
}
BENCHMARK(BM_Preload_Debian)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

void BM_Preload_IterModulesAnchor(benchmark::State& state) {
  if (import_dirs().empty()) return state.SkipWithError("/usr/bin/python3 gave no import path");
  // `iter_modules` is lazy; `list` makes it do the scan. The count is printed second, and the
  // parse below reads just the first number.
  const std::string cmd =
      "cd / && /usr/bin/python3 -I -c \"import sys, os, pkgutil, time\n"
      "dirs = [p for p in sys.path if p and os.path.isdir(p)]\n"
      "t = time.perf_counter(); n = len(list(pkgutil.iter_modules(dirs))); print(time.perf_counter() - t, n)\"";
  for (auto _ : state) {
    double secs = -1;
    const std::string out = run(cmd);
    // Empty output makes `sscanf` return EOF, which also differs from 1, so a failed command ends
    // here.
    if (std::sscanf(out.c_str(), "%lf", &secs) != 1 || secs < 0) return state.SkipWithError("no time reported");
    state.SetIterationTime(secs);
  }
}
BENCHMARK(BM_Preload_IterModulesAnchor)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

}  // namespace
