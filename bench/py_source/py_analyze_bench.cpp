// Full analysis (resolution, parsing, units, binding, usage resolution) of copies of Debian's
// python3-django and python3-sympy, through a real session: as one outermost load of a
// generated module that imports every module, and module by module. Anchors in the same run,
// from /usr/bin/python3 over the same files: compile() (files/s; goal: analysis >= 0.5x) and
// the memory of a process keeping every ast.parse tree (goal: analysis <= 0.2x).
//   files/s ratio (CPU time on both sides) = files_per_s(BM_Analyze_Packages) / files_per_s(BM_Analyze_CompileAnchor)
//   memory ratio  = heap_mib(BM_Analyze_Packages) / rss_mib(BM_Analyze_AstTreesAnchor)
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "project_session.h"
#include "py_source/module_names.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kDist = "/usr/lib/python3/dist-packages";

struct Corpus {
  fs::path root;                     // the project copy
  std::vector<std::string> modules;  // dotted names
  std::vector<std::string> files;    // absolute paths of the originals
  std::vector<std::string> builtins;

  ~Corpus() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

// Heap bytes in use (sbrk and mmap), in MiB: unlike the resident size, not lowered by pages
// an earlier session freed and this one reuses.
double heap_mib() {
  const struct mallinfo2 mi = ::mallinfo2();
  return static_cast<double>(mi.uordblks + mi.hblkhd) / (1024.0 * 1024.0);
}

std::string run_python(const std::string& script, const std::string& arg) {
  const fs::path file = fs::temp_directory_path() / "vorn_bm_analyze_anchor.py";
  std::ofstream(file) << script;
  const std::string cmd = "/usr/bin/python3 " + file.string() + " " + arg;
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  fs::remove(file);
  return out;
}

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    if (!fs::is_directory(fs::path(kDist) / "django") || !fs::is_directory(fs::path(kDist) / "sympy")) return out;
    out.root = fs::temp_directory_path() / ("vorn-bm-analyze-" + std::to_string(::getpid()));
    fs::create_directories(out.root / ".vorn");
    std::ofstream(out.root / ".vorn/config.yaml") << "project:\n  timezone: UTC\n";
    for (const char* pkg : {"django", "sympy"}) {
      for (auto it = fs::recursive_directory_iterator(fs::path(kDist) / pkg); it != fs::recursive_directory_iterator();
           ++it) {
        if (it->is_directory() && it->path().filename() == "__pycache__") {
          it.disable_recursion_pending();
          continue;
        }
        if (!it->is_regular_file() || it->path().extension() != ".py") continue;
        const fs::path rel = fs::relative(it->path(), kDist);
        fs::create_directories((out.root / rel).parent_path());
        fs::copy_file(it->path(), out.root / rel, fs::copy_options::overwrite_existing);
        std::string name;
        for (const auto& part : rel.parent_path()) name += (name.empty() ? "" : ".") + part.string();
        if (rel.stem() != "__init__") name += "." + rel.stem().string();
        // Scripts such as django/bin/django-admin.py have no importable name.
        bool importable = true;
        for (size_t start = 0, dot = 0; dot != std::string::npos; start = dot + 1) {
          dot = name.find('.', start);
          importable = importable && vorn::py_source::is_python_identifier(std::string_view(name).substr(start, dot - start));
        }
        if (!importable) continue;
        out.modules.push_back(name);
        out.files.push_back(it->path().string());
      }
    }
    std::ofstream all(out.root / "vorn_all_modules.py");
    for (const std::string& m : out.modules) all << "import " << m << "\n";
    const std::string names = run_python("import builtins\nprint('\\n'.join(dir(builtins)))\n", "");
    size_t start = 0;
    for (size_t nl; (nl = names.find('\n', start)) != std::string::npos; start = nl + 1)
      if (nl > start) out.builtins.push_back(names.substr(start, nl - start));
    return out;
  }();
  return c;
}

// The corpus's original paths, one a line, for the interpreter's side.
fs::path write_file_list(const Corpus& c) {
  const fs::path list = fs::temp_directory_path() / "vorn_bm_analyze_files.txt";
  std::ofstream out(list);
  for (const std::string& f : c.files) out << f << "\n";
  return list;
}

// range(0): one outermost load through the generated module; range(1): module by module.
void BM_Analyze_Packages(benchmark::State& state) {
  const Corpus& c = corpus();
  if (c.modules.empty()) return state.SkipWithError("python3-django and python3-sympy are not installed");
  vorn::log::set_min_level(vorn::log::Level::Error);
  vorn::lpath::LogicalRootRegistry::init();
  double rss = 0;
  for (auto _ : state) {
    const double before = heap_mib();
    vorn::py_source::testing::ProjectSession ps(c.root, c.builtins);
    vorn::py_source::PySession& s = *ps.session;
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(s.get_module_by_name({"vorn_all_modules", s.live->root_env, 0}).index());
    } else {
      for (const std::string& m : c.modules) benchmark::DoNotOptimize(s.get_module_by_name({m, s.live->root_env, 0}).index());
    }
    rss = heap_mib() - before;
    state.counters["analysed"] = static_cast<double>(s.source_modules.size());
  }
  state.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(c.modules.size()) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["heap_mib"] = rss;
}
BENCHMARK(BM_Analyze_Packages)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

// compile() of every file, timed inside the interpreter after reading them.
void BM_Analyze_CompileAnchor(benchmark::State& state) {
  const Corpus& c = corpus();
  if (c.modules.empty()) return state.SkipWithError("python3-django and python3-sympy are not installed");
  const fs::path list = write_file_list(c);
  for (auto _ : state) {
    const std::string out = run_python(
        "import sys, time\n"
        "srcs = [(p.strip(), open(p.strip(), 'rb').read()) for p in open(sys.argv[1])]\n"
        "t = time.process_time()\n"
        "for p, s in srcs:\n"
        "    try:\n"
        "        compile(s, p, 'exec')\n"
        "    except SyntaxError:\n"
        "        pass\n"
        "print(time.process_time() - t)\n",
        list.string());
    double secs = -1;
    if (std::sscanf(out.c_str(), "%lf", &secs) != 1 || secs <= 0) return state.SkipWithError("no time reported");
    state.SetIterationTime(secs);
  }
  fs::remove(list);
  state.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(c.files.size()) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Analyze_CompileAnchor)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();

// The resident growth of a process that keeps every ast.parse tree of the files.
void BM_Analyze_AstTreesAnchor(benchmark::State& state) {
  const Corpus& c = corpus();
  if (c.modules.empty()) return state.SkipWithError("python3-django and python3-sympy are not installed");
  const fs::path list = write_file_list(c);
  double mib = 0;
  for (auto _ : state) {
    const std::string out = run_python(
        "import ast, os, sys\n"
        "def rss():\n"
        "    return int(open('/proc/self/statm').read().split()[1]) * os.sysconf('SC_PAGESIZE') / 2**20\n"
        "paths = [p.strip() for p in open(sys.argv[1])]\n"
        "before = rss()\n"
        "trees = []\n"
        "for p in paths:\n"
        "    try:\n"
        "        trees.append(ast.parse(open(p, 'rb').read()))\n"
        "    except SyntaxError:\n"
        "        pass\n"
        "print(rss() - before)\n",
        list.string());
    if (std::sscanf(out.c_str(), "%lf", &mib) != 1) return state.SkipWithError("no size reported");
  }
  fs::remove(list);
  state.counters["rss_mib"] = mib;
}
BENCHMARK(BM_Analyze_AstTreesAnchor)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
