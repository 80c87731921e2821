// A worker's start against a cold interpreter's, same run.
//
// BM_Orch_WorkerSpawn: a prepared vassal (its process holding 200 MB of touched memory, in
// place of a 1,000-module project's graph) forks a worker (`VassalCore::spawn`, the scripted
// hooks) and the time runs until the master on loopback receives that worker's first work
// request. BM_Orch_ColdImport: `/usr/bin/python3 -c "import pytest, m0, …, m999"` over 1,000
// generated modules, to its exit. Both report wall-clock time per start; the ratio of the two
// lines is the figure (≤ 0.05).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/log.h"
#include "base/msg_codec.h"
#include "hub/direct/direct_socket.h"
#include "process_fakes.h"
#include "run/testing/scripted_forker.h"
#include "run/testing/scripted_hooks.h"
#include "run/testing/stand_in_types.h"
#include "run/vassal.h"
#include "scheduler/proto.h"
#include "test_util.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace vorn;
namespace fs = std::filesystem;
constexpr int kModules = 1000;
constexpr size_t kTouchedBytes = size_t{200} << 20;

class QuietConn final : public hub::ClientConn {
 public:
  void send(hub::Bytes, bool) override {}
  hub::ReadResult read(std::optional<std::chrono::nanoseconds>) override { return hub::ReadResult::timeout(); }
  void shutdown() override {}
};

using BenchVassal = run::Vassal<run::testing::StandInTypes>;

void BM_Orch_WorkerSpawn(benchmark::State& state) {
  log::set_min_level(log::Level::Warning);
  // The prepared vassal's memory: every page touched, as a loaded graph's would be.
  auto* held = static_cast<char*>(std::malloc(kTouchedBytes));
  std::memset(held, 1, kTouchedBytes);
  benchmark::DoNotOptimize(held);

  uint16_t port = 0;
  hub::DirectSocketHub master(hub::test::listen_loopback(port));
  auto factory = std::make_shared<hub::DirectSocketFactory>(hub::DirectSocketFactory::create(hub::test::loopback_addr(port)));
  auto forker = std::make_shared<run::testing::ScriptedForker>();
  auto hooks = std::make_shared<run::testing::ScriptedHooks>(run::testing::Scenario{}, forker);
  run::VassalSettings settings;
  BenchVassal vassal(std::make_shared<run::testing::FakeVassalProcess>(settings), factory, std::make_unique<QuietConn>(), forker, hooks,
                     run::testing::VassalInit{run::WorkerRange{0, 1u << 20}, {}, {}, false}, false);
  vassal.load();

  uint64_t n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    vassal.spawn(n);
    std::optional<Uuid> worker;
    bool requested = false;
    while (!requested) {
      for (auto& e : master.poll(1s, {})) {
        if (e.kind == hub::PollEvent::Kind::Hello && e.hello.key.kind == hub::ClientKey::Kind::Worker) {
          worker = e.hello.process_uuid;
          master.send(e.hello.key, e.hello.process_uuid, encode_msg(false));
        } else if (e.kind == hub::PollEvent::Kind::Message && e.key.kind == hub::ClientKey::Kind::Worker &&
                   std::holds_alternative<scheduler::w2s::RequestWork>(scheduler::decode_worker2sched(e.data.span()))) {
          requested = true;
        }
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    // Outside the measure: the worker is told the job is over and reaped.
    master.close_client(hub::ClientKey::worker(n), *worker);
    const auto pid = vassal.links().at(n).pid;
    if (pid) {
      int st = 0;
      ::waitpid(*pid, &st, 0);
      vassal.pids_mut().erase(*pid);
    }
    ++n;
  }
  std::free(held);
}
BENCHMARK(BM_Orch_WorkerSpawn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_Orch_ColdImport(benchmark::State& state) {
  char tmpl[] = "/tmp/vorn_orch_bench_XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  std::string imports = "import pytest";
  for (int i = 0; i < kModules; ++i) {
    std::ofstream(dir / fmt::format("m{}.py", i))
        << fmt::format("import os\n\nVALUE = {}\n\n\ndef f{}(x):\n    return x + VALUE\n\n\nclass C{}:\n    def m(self):\n"
                       "        return f{}(1)\n",
                       i, i, i, i);
    imports += fmt::format(", m{}", i);
  }
  const std::string pythonpath = "PYTHONPATH=" + dir.string();
  for (auto _ : state) {
    std::vector<std::string> args = {"/usr/bin/python3", "-c", imports};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Byte code may be cached after the first start: the anchor at its fastest.
    std::vector<char*> envp = {const_cast<char*>(pythonpath.c_str()), nullptr};
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
      state.SkipWithError("cannot start /usr/bin/python3");
      break;
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      state.SkipWithError("the cold import failed");
      break;
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_Orch_ColdImport)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
