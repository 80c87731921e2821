// Saving and loading the stored program graph of a generated project, against the anchor:
// pytest's own run of the same project's tests, timed in the same run. Ratio =
// BM_StoredGraph_SaveLoad / BM_StoredGraph_PytestAnchor (goal: below 2 %).
//
// The project: 1,000 modules of 49 functions each, and 100 test files of 100 trivial tests
// (10,000), each calling one function. Its graph is built by the Python session (every
// module and test file analysed), plus one test span per test whose collector holds the
// test's unit, the called function's unit, a symbol and three probe hits. SaveLoad times
// `Session::save` (normalise, encode, put into the stand-in key-value service) and
// `Session::load_by_job_id` (get, decompress, decode); Encode and Decode time the blob alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/log.h"
#include "env/ci_meta.h"
#include "env/role_config.h"
#include "env/workspace.h"
#include "kv/provider.h"
#include "live/session.h"
#include "live/stored_graph.h"
#include "lpath/logical_root.h"
#include "net_fixture.h"
#include "py_source/py_session.h"
#include "zstd/encoder.h"

namespace {

namespace fs = std::filesystem;
using namespace vorn;

// The generated sources, the lookups in Built and the counters all use these sizes. Changing them
// also changes how module_of spreads the tests over the modules.
constexpr int kModules = 1000;
constexpr int kFunctions = 49;
constexpr int kTestFiles = 100;
constexpr int kTestsPerFile = 100;

// Only "builtins", under the named root.
class BuiltinsLoader : public py_source::PyBinaryLoader {
 public:
  // Every other name gets an error, so a module can enter the graph only from the project's
  // sources or as this one binary module.
  py_source::LoadResult load_module(py_source::PySession& s, std::string_view name) override {
    if (name != "builtins") return live::Error::message("no interpreter");
    return s.create_binary_module({name, s.live->root_env, 0}, {lpath::LogicalRootRegistry::get().named_root(), name},
                                  std::nullopt, std::nullopt);
  }
  std::optional<fs::path> find_module_origin(py_source::PySession&, std::string_view, const fs::path&) override {
    return std::nullopt;
  }
  void print_stack() override {}
};

// Creates the parent directories first, so callers can write files in any order. Binary mode keeps
// each newline as one byte, and the temporary stream closes the file at the end of the statement.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Gives each test file ten modules of its own: file 12, test 34 calls module 120 + 4 = 124. With
// 100 files the result runs from 0 to 999, so every module is used by exactly one file and by ten
// of its tests.
int module_of(int file, int test) { return (file * 10 + test % 10) % kModules; }

struct Project {
  env::testing::TempDir tmp;
  // Initialised from tmp, which therefore has to be declared before it.
  fs::path dir = tmp.path() / "proj";
  Project() {
    write(dir / ".vorn/config.yaml", "project:\n  timezone: UTC\n");
    write(dir / "conftest.py", "");
    write(dir / "pkg/__init__.py", "");
    for (int m = 0; m < kModules; ++m) {
      std::string text = fmt::format("\"\"\"Module {}.\"\"\"\n\n", m);
      for (int f = 0; f < kFunctions; ++f) text += fmt::format("def f{0}(x):\n    return x + {0}\n\n\n", f);
      write(dir / fmt::format("pkg/m{}.py", m), text);
    }
    for (int t = 0; t < kTestFiles; ++t) {
      std::string text;
      // Ten imports are enough, because module_of depends only on test % 10.
      for (int k = 0; k < 10; ++k) text += fmt::format("import pkg.m{}\n", module_of(t, k));
      text += "\n\n";
      // Function f returns x + f, so calling it with 1 must give 1 + f. Test 60 calls f11, as 60 %
      // 49 = 11, and expects 12. The three blank-separated parts must stay in step with Project's
      // module text, or the anchor run fails.
      for (int k = 0; k < kTestsPerFile; ++k)
        text += fmt::format("def test_{0}():\n    assert pkg.m{1}.f{2}(1) == {3}\n\n\n", k, module_of(t, k),
                            k % kFunctions, 1 + k % kFunctions);
      write(dir / fmt::format("tests/test_{}.py", t), text);
    }
  }
};

// The project, its workspace and the Python session holding its graph with the test spans.
struct Built {
  // The session holds a plain pointer to the workspace, and the workspace is created from the
  // project directory, so this order lets each be destroyed before what it depends on.
  Project project;
  std::unique_ptr<env::Workspace> workspace;
  std::unique_ptr<py_source::PySession> session;
  size_t units = 0;

  Built() {
    log::set_min_level(log::Level::Warning);
    // Comes before the workspace and the session, because the loader later fetches the registry
    // with get().
    lpath::LogicalRootRegistry::init();
    workspace = std::make_unique<env::Workspace>(env::Workspace::create(project.dir, env::CiMeta{}));
    py_source::PySessionConfig cfg;
    cfg.venv.dir = "/usr";
    cfg.venv.last_import_dirs = {project.dir};
    cfg.venv.bin_exts = {"cpython-311-x86_64-linux-gnu.so", "abi3.so", "so"};
    session = py_source::PySession::create(py_source::PySessionContext{live::SessionContext{"", {}, nullptr, false, false},
                                                         std::move(cfg), std::make_shared<BuiltinsLoader>(),
                                                         workspace.get()});
    pgraph::PGraph& g = session->live->pgraph;
    // Only the test files are requested by name. The pkg modules have to come in through the
    // imports in those files, which the lookups below then check.
    for (int t = 0; t < kTestFiles; ++t) {
      const std::string name = fmt::format("tests.test_{}", t);
      py_source::ModuleResult r = session->get_module_by_name({name, session->live->root_env, 0});
      // Stops the whole setup on the first module that fails; carrying on would measure a smaller
      // graph than the counters suggest.
      if (std::holds_alternative<live::ModuleError>(r))
        throw std::runtime_error(name + ": " + std::get<live::ModuleError>(r).text());
    }
    const lpath::LogicalRootRef root = workspace->current_project->root;
    // Finds a module by project root and relative path. It throws both when the path is absent and
    // when the module found is not a source module, so callers can use the pointer without a
    // check.
    auto source = [&](const std::string& rel) {
      const std::optional<pgraph::ModuleCoreRef> ref = g.find_module({root, rel});
      if (!ref || ref->as_source() == nullptr) throw std::runtime_error(rel + " was not analysed");
      return ref->as_source();
    };
    for (int t = 0; t < kTestFiles; ++t) {
      pgraph::SourceModuleCore* test_mod = source(fmt::format("tests/test_{}.py", t));
      for (int k = 0; k < kTestsPerFile; ++k) {
        pgraph::SourceModuleCore* m = source(fmt::format("pkg/m{}.py", module_of(t, k)));
        pgraph::CoverageSpan* span = g.get_span("test", fmt::format("tests/test_{}.py::test_{}", t, k), 0x20);
        // Unit 0 is passed over: function number n of a file is expected at index n + 1, here the
        // test itself and on the next line the function it calls.
        span->collector.add_callee(test_mod->units.get(static_cast<size_t>(1 + k))->get());
        span->collector.add_callee(m->units.get(static_cast<size_t>(1 + k % kFunctions))->get());
        // The lookup yields a null pointer when the name is not defined; such a span just goes
        // without the symbol read.
        if (pgraph::SymbolCore* const* sym = m->inner->symtable.defs.get(fmt::format("f{}", k % kFunctions)))
          span->collector.add_symbol_read(*sym);
        // Three consecutive probe indices starting at twice the function number: f11 gives 22, 23
        // and 24. The last one is also the first of f12, so neighbouring functions share an index.
        for (uint32_t p = 0; p < 3; ++p) span->collector.add_probe_hit(m, static_cast<uint32_t>(k % kFunctions) * 2 + p);
        span->result = pgraph::SpanResult::Ok;
      }
    }
    // Counted over every module in the graph, test files included, and used only for the "units"
    // counter.
    for (const auto& m : g.core.modules) units += m->units.len();
  }
};

// Built on first use and shared by all the benchmarks, so they measure one and the same graph.
// Each calls this before its loop, which keeps the long setup out of the timings.
Built& built() {
  static Built b;
  return b;
}

void BM_StoredGraph_PytestAnchor(benchmark::State& state) {
  Built& b = built();
  const std::string cmd =
      fmt::format("cd '{}' && /usr/bin/python3 -m pytest -q -p no:cacheprovider >/dev/null 2>&1", b.project.dir.string());
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // A non-zero status, be it a failing test or a failed cd, ends the benchmark with an error, so
    // a time is reported only for a run in which everything passed.
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("pytest failed on the generated project");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["tests"] = kTestFiles * kTestsPerFile;
}
// One iteration, since a single run already covers 10,000 tests. The time is the one set by hand
// around the command.
BENCHMARK(BM_StoredGraph_PytestAnchor)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

void BM_StoredGraph_SaveLoad(benchmark::State& state) {
  Built& b = built();
  // Has to exist before the role, which takes its port, and is declared before the client
  // connected to it, so it also outlives that client.
  env::testing::StandIn daemon;
  env::RoleConfig role;
  role.env.typ = env::EnvType::Local;
  role.env.insecure = true;
  role.env.kv_addr = "127.0.0.1:" + std::to_string(daemon.kv_port);
  role.role = &env::kCollectorRole;
  const std::unique_ptr<kv::KvProvider> kv = kv::connect(role);
  size_t modules = 0;
  double save_s = 0, load_s = 0;
  for (auto _ : state) {
    // A new id for every iteration: the load asks for exactly what this pass has saved, not for an
    // entry left by an earlier one.
    const Uuid job = Uuid::new_v4();
    const auto t0 = std::chrono::steady_clock::now();
    b.session->live->save(role, job);
    const auto t1 = std::chrono::steady_clock::now();
    // Created after t1, so setting up the arena is counted as part of loading.
    graph_serde::StableAllocRef arena = graph_serde::StableAlloc::create();
    // Held in an optional so that the graph can be destroyed at a chosen point, while the arena it
    // lives in still exists.
    std::optional<pgraph::CorePGraph> back(live::Session::load_by_job_id(arena, job, *kv));
    const auto t2 = std::chrono::steady_clock::now();
    modules = back->modules.len();
    back.reset();  // freeing the loaded graph is not loading it
    save_s += std::chrono::duration<double>(t1 - t0).count();
    load_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  // The sums are in seconds over all iterations: 0.25 s of saving in five passes is reported as 50
  // ms.
  const double n = static_cast<double>(state.iterations());
  state.counters["save_ms"] = 1000 * save_s / n;
  state.counters["load_ms"] = 1000 * load_s / n;
  state.counters["modules"] = static_cast<double>(modules);
  state.counters["units"] = static_cast<double>(b.units);
  state.counters["spans"] = static_cast<double>(b.session->live->pgraph.core.spans.len());
}
BENCHMARK(BM_StoredGraph_SaveLoad)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

void BM_StoredGraph_Encode(benchmark::State& state) {
  Built& b = built();
  size_t frame = 0, raw = 0;
  for (auto _ : state) {
    const std::vector<uint8_t> blob = live::encode_stored_pgraph(b.session->live->pgraph.core);
    frame = blob.size();
    // Read from the frame's own header, without decompressing, so it adds next to nothing to the
    // timed loop.
    raw = *zstd::read_frame_content_size(blob);
  }
  state.counters["frame_bytes"] = static_cast<double>(frame);
  state.counters["content_bytes"] = static_cast<double>(raw);
}
BENCHMARK(BM_StoredGraph_Encode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StoredGraph_Decode(benchmark::State& state) {
  Built& b = built();
  // Encoded once before the loop; every pass decodes the same bytes.
  const std::vector<uint8_t> blob = live::encode_stored_pgraph(b.session->live->pgraph.core);
  for (auto _ : state) {
    graph_serde::StableAllocRef arena = graph_serde::StableAlloc::create();
    // Started after the arena exists, unlike in the SaveLoad benchmark, and read again before the
    // graph is destroyed, so neither step is in the decode time.
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<pgraph::CorePGraph> back(live::Session::load_pgraph(arena, blob, zstd::read_frame_content_size(blob)));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(back->modules.len());
  }
}
// Wall time: the decoder runs on a thread of its own (the deep stack).
BENCHMARK(BM_StoredGraph_Decode)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
