// What a file hook adds to a call: the replacement of stat with its real function swapped
// for a stub, against the stub called directly, in one run. Then the policy lookup of a
// non-main worker with the 7 built-in and 20 user rules, against fnmatch(3) over the same
// pattern texts.
//
// Order matters: the first cases run before process coverage is installed (no task context),
// the next with the main worker's task, the last with a non-main worker's.
#include <fnmatch.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "j4/fs_reroute.h"
#include "j4/fs_trace.h"
#include "run/global_coverage.h"
#include "run/task_context.h"

namespace {

using namespace vorn;
using namespace vorn::j4;

int stub_stat(const char* path, struct stat* buf) {
  benchmark::DoNotOptimize(path);
  benchmark::DoNotOptimize(buf);
  return 0;
}

using StatFn = int (*)(const char*, struct stat*);

StatFn hooked() {
  static const StatFn fn = [] {
    fs_trace::swap_real("stat", reinterpret_cast<void*>(&stub_stat));
    return reinterpret_cast<StatFn>(fs_trace::replacement_of("stat"));
  }();
  return fn;
}

void run_calls(benchmark::State& state, StatFn fn) {
  struct stat st {};
  const char* path = "/srv/app/data/users.db";
  for (auto _ : state) {
    benchmark::DoNotOptimize(fn(path, &st));
  }
}

void BM_FsHook_Stub(benchmark::State& state) {
  StatFn volatile fn = &stub_stat;
  run_calls(state, fn);
}

void BM_FsHook_Replacement_NoTask(benchmark::State& state) { run_calls(state, hooked()); }

void no_switch(run::Probe, bool) {}

void set_task(int worker, bool is_main) {
  auto& board = run::GlobalCoverage::instance();
  auto task = run::TaskContext::create(worker, is_main, std::nullopt, {}, 0);
  if (!board.is_installed()) {
    board.install_process_coverage(std::move(task), false, true, no_switch);
  } else {
    board.set_process_task_ctx(std::move(task));
  }
}

void BM_FsHook_Replacement_MainWorker(benchmark::State& state) {
  set_task(0, true);
  run_calls(state, hooked());
}

// Twenty user rules of the kinds projects write; the looked-up path matches the last one.
std::vector<std::string> user_patterns() {
  std::vector<std::string> out;
  for (int i = 0; i < 19; ++i) out.push_back("/srv/app/cache" + std::to_string(i) + "/**");
  out.push_back("/srv/app/data/*.db");
  return out;
}

void BM_PolicyFor_27Rules(benchmark::State& state) {
  static fs_reroute::PolicyTable* table = [] {
    auto* t = new fs_reroute::PolicyTable();
    for (const std::string& p : user_patterns()) t->add(p, fs_reroute::Policy::Isolate);
    return t;
  }();
  const std::string path = "/srv/app/data/users.db";
  for (auto _ : state) benchmark::DoNotOptimize(table->policy_for(path));
}

void BM_Fnmatch_27Patterns(benchmark::State& state) {
  std::vector<std::string> patterns(std::begin(fs_reroute::kBuiltinShared), std::end(fs_reroute::kBuiltinShared));
  for (const std::string& p : user_patterns()) patterns.push_back(p);
  const char* path = "/srv/app/data/users.db";
  for (auto _ : state) {
    int hit = -1;
    for (size_t i = 0; i < patterns.size() && hit < 0; ++i) {
      if (fnmatch(patterns[i].c_str(), path, FNM_PATHNAME) == 0) hit = static_cast<int>(i);
    }
    benchmark::DoNotOptimize(hit);
  }
}

// The whole non-main read path: canonical location, lookup, existence test of the copy.
void BM_FsHook_Replacement_NonMainWorker(benchmark::State& state) {
  static const bool once = [] {
    for (const std::string& p : user_patterns()) fs_reroute::policies().add(p, fs_reroute::Policy::Isolate);
    return true;
  }();
  benchmark::DoNotOptimize(once);
  set_task(3, false);
  run_calls(state, hooked());
}

BENCHMARK(BM_FsHook_Stub);
BENCHMARK(BM_FsHook_Replacement_NoTask);
BENCHMARK(BM_FsHook_Replacement_MainWorker);
BENCHMARK(BM_PolicyFor_27Rules);
BENCHMARK(BM_Fnmatch_27Patterns);
BENCHMARK(BM_FsHook_Replacement_NonMainWorker);

}  // namespace
