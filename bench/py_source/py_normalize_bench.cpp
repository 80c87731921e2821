// Parsing, normalizing and hashing Debian's 3.11 standard library, against the anchor: the
// interpreter's own ast.parse over the same files (timed inside the interpreter, files read
// beforehand), in the same run. Ratio = BM_Normalize_Stdlib / BM_Normalize_AstParseAnchor.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "analysed.h"

namespace {

// Reads a source tree into memory once and gives the same texts to three benchmarks, so disk reads
// stay out of the times. Two of them loop over the texts in this process, one through the full
// analysis and one through the parser alone. The third passes the paths to a child interpreter and
// takes over the seconds it prints. Each checks for an empty corpus first and then skips with an
// error. Throughput comes from the shared byte count, so the three can be compared per byte.
constexpr const char* kStdlib = "/usr/lib/python3.11";

// `texts[i]` is the content of `paths[i]`, and `bytes` is the summed size of the texts.
struct Corpus {
  std::vector<std::string> paths;
  std::vector<std::string> texts;
  size_t bytes = 0;
};

// The first benchmark to call this pays for the load, before its timing loop starts; later calls
// return the same object.
const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    namespace fs = std::filesystem;
    // The directory iterator would throw on a missing path, so a missing tree becomes an empty
    // corpus instead.
    if (!fs::is_directory(kStdlib)) return out;
    for (auto it = fs::recursive_directory_iterator(kStdlib); it != fs::recursive_directory_iterator(); ++it) {
      const auto name = it->path().filename().string();
      // The names match at any depth, so `unittest/test` is left out as well as a top-level
      // `test`.
      if (it->is_directory() && (name == "test" || name == "site-packages" || name == "dist-packages" ||
                                 name == "__pycache__")) {
        // `continue` alone would skip only the directory's own entry; the next `++` would still
        // descend into it.
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file() && it->path().extension() == ".py") out.paths.push_back(it->path().string());
    }
    // Directory order is unspecified. Sorting before the reads gives a repeatable order and keeps
    // the two vectors in step.
    std::sort(out.paths.begin(), out.paths.end());
    for (const auto& p : out.paths) {
      std::ifstream in(p, std::ios::binary);
      out.texts.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      out.bytes += out.texts.back().size();
    }
    return out;
  }();
  return c;
}

void BM_Normalize_Stdlib(benchmark::State& state) {
  const Corpus& c = corpus();
  if (c.texts.empty()) return state.SkipWithError("no standard library at /usr/lib/python3.11");
  vorn::py_source::PyParser parser;
  for (auto _ : state) {
    for (const auto& t : c.texts) {
      // The analysis is built and destroyed inside the loop, so its teardown counts too; the
      // parser is reused for each text.
      vorn::py_source::testing::Analysed a(t, {3, 11}, &parser);
      benchmark::DoNotOptimize(a.num_units());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
  state.counters["files"] = static_cast<double>(c.texts.size());
}
BENCHMARK(BM_Normalize_Stdlib)->Unit(benchmark::kMillisecond)->Iterations(3);

// The parser alone (with the depth and kind check), for the share of the analysis.
void BM_Normalize_ParseOnly(benchmark::State& state) {
  const Corpus& c = corpus();
  if (c.texts.empty()) return state.SkipWithError("no standard library at /usr/lib/python3.11");
  vorn::py_source::PyParser parser;
  for (auto _ : state) {
    for (const auto& t : c.texts) benchmark::DoNotOptimize(parser.parse(t).ok());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}
BENCHMARK(BM_Normalize_ParseOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

// One pass of ast.parse over the files, timed by the interpreter after it has read them.
void BM_Normalize_AstParseAnchor(benchmark::State& state) {
  const Corpus& c = corpus();
  if (c.texts.empty()) return state.SkipWithError("no standard library at /usr/lib/python3.11");
  const std::string list = std::filesystem::temp_directory_path() / "vorn_bm_normalize_files.txt";
  {
    // The inner scope closes the stream, so the list is flushed to disk before the interpreter
    // opens it.
    std::ofstream out(list);
    for (const auto& p : c.paths) out << p << "\n";
  }
  const std::string script = std::filesystem::temp_directory_path() / "vorn_bm_normalize_anchor.py";
  {
    std::ofstream out(script);
    // The clock starts after the reads, which keeps interpreter start-up and file access out of
    // the figure. A file with a syntax error costs its parse time but doesn't end the pass.
    out << "import ast, sys, time\n"
           "srcs = [open(p.strip(), 'rb').read() for p in open(sys.argv[1])]\n"
           "t = time.perf_counter()\n"
           "for s in srcs:\n"
           "    try:\n"
           "        ast.parse(s)\n"
           "    except SyntaxError:\n"
           "        pass\n"
           "print(time.perf_counter() - t)\n";
  }
  const std::string cmd = "/usr/bin/python3 " + script + " " + list;
  for (auto _ : state) {
    FILE* p = popen(cmd.c_str(), "r");
    double secs = -1;
    // A negative value stands for failure, whether the pipe didn't open or the output held no
    // number.
    if (p == nullptr || std::fscanf(p, "%lf", &secs) != 1) secs = -1;
    // Closing comes before the check below, so the early return leaves no open pipe or unreaped
    // child.
    if (p != nullptr) pclose(p);
    if (secs < 0) return state.SkipWithError("/usr/bin/python3 did not report a time");
    // With `UseManualTime` this value replaces the library's own clock: 0.5 printed by the script
    // is reported as 500 ms.
    state.SetIterationTime(secs);
  }
  std::filesystem::remove(list);
  std::filesystem::remove(script);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}
BENCHMARK(BM_Normalize_AstParseAnchor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace
