// The orchestration against its anchors, one run.
//
// BM_Orch_WorkerSpawn: a prepared vassal (its process holding 200 MB of touched memory, in
// place of a 1,000-module project's graph) forks a worker (`VassalCore::spawn`, the scripted
// hooks) and the time runs until the master on loopback receives that worker's first work
// request. BM_Orch_ColdImport: `/usr/bin/python3 -c "import pytest, m0, …, m999"` over 1,000
// generated modules, to its exit. Both report wall-clock time per start; the ratio of the two
// lines is the figure (≤ 0.05).
//
// BM_Orch_MessagesPerTest and BM_Orch_MasterCpu: a one-node job of 10^4 trivial tests on 4
// forked workers (the real master session, its forked local vassal, the scripted hooks) in a
// child process; the master's hub counts the messages it receives and sends, and the master
// process's CPU time is taken over its run (its vassal and workers are other processes).
// BM_Orch_XdistEventsPerTest and BM_Orch_XdistControllerCpu: `pytest -n 4` over the same
// number of trivial tests, a plugin counting the worker events the controller handles and
// the controller's CPU time from session start to finish. The counters `per_test` and
// `cpu_s_per_1000` of each pair give the ratios (≤ 0.55 and ≤ 0.1).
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

#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/msg_codec.h"
#include "hub/direct/direct_socket.h"
#include "master_fakes.h"
#include "process_fakes.h"
#include "run/coverage_msg.h"
#include "run/testing/orch_driver.h"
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

// ---- a whole job against pytest-xdist

constexpr size_t kJobTests = 10'000;
constexpr uint64_t kJobWorkers = 4;

// What passed through the master's hub; it outlives the hub, which the master's end releases.
struct HubCounts {
  uint64_t received = 0, sent = 0;
};

// The master's hub, counting what passes through it.
class CountingHub final : public hub::Hub {
 public:
  CountingHub(std::unique_ptr<hub::Hub> inner, HubCounts& counts) : inner_(std::move(inner)), counts_(counts) {}
  std::vector<hub::PollEvent> poll(std::optional<std::chrono::nanoseconds> t, std::span<const int> fds) override {
    auto events = inner_->poll(t, fds);
    for (const auto& e : events) counts_.received += e.kind == hub::PollEvent::Kind::Message;
    return events;
  }
  void send(const hub::ClientKey& k, const Uuid& u, std::vector<uint8_t> m) override {
    ++counts_.sent;
    inner_->send(k, u, std::move(m));
  }
  void close_client(const hub::ClientKey& k, const Uuid& u) override { inner_->close_client(k, u); }
  void shutdown() override { inner_->shutdown(); }

 private:
  std::unique_ptr<hub::Hub> inner_;
  HubCounts& counts_;
};

double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct JobFigures {
  double tests = 0, messages = 0, master_cpu_s = 0;
  int status = -1;
};

// One job in a child process (the master session forks its vassal, the vassal its workers);
// the master's figures come back on a pipe.
JobFigures run_job() {
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    log::set_min_level(log::Level::Error);
    std::string tests, collect;
    for (size_t i = 0; i < kJobTests; ++i) {
      tests += fmt::format(R"({}"t/m{}.py::t{}": {{"outcome": "passed", "result": 1}})", i ? ", " : "", i / 100, i);
      collect += fmt::format(R"({}"t/m{}.py::t{}")", i ? ", " : "", i / 100, i);
    }
    auto forker = std::make_shared<run::testing::ScriptedForker>();
    auto hooks = std::make_shared<run::testing::ScriptedHooks>(
        run::testing::Scenario::parse(fmt::format(R"({{"tests": {{{}}}, "collect": [{}]}})", tests, collect)), forker);
    uint16_t port = 0;
    HubCounts counts;
    auto counting =
        std::make_unique<CountingHub>(std::make_unique<hub::DirectSocketHub>(hub::test::listen_loopback(port)), counts);
    auto factory = std::make_shared<hub::DirectSocketFactory>(hub::DirectSocketFactory::create(hub::test::loopback_addr(port)));
    auto proc = std::make_shared<run::testing::FakeProcess>();
    run::VassalSettings vs;
    vs.workers_per_node = kJobWorkers;
    proc->vassal = std::make_shared<run::testing::FakeVassalProcess>(vs);
    proc->seams.fill_collected = [](run::SessionCollectedTestsMsg& msg) {
      pgraph::PGraph g{graph_serde::StableAlloc::create(), pgraph::merge_testing::test_job()};
      g.enable_delta();
      live::testing::fill_graph(g, 2);
      graph_serde::SerializeSession ss;
      msg.pgraph = std::get<run::cov::BaselineAndDelta>(run::take_delta(g, ss, true)).graph;
    };
    run::MasterSettings settings;
    settings.offline = true;
    settings.vassal_hello_limit = 60s;
    run::testing::DriverSeams<run::SessionTypes> seams;
    seams.build = [&](std::shared_ptr<run::IForker> f, std::shared_ptr<run::SessionHooks> h) {
      return run::testing::one_node_master(std::move(counting), kJobWorkers, factory, std::move(f), std::move(h), proc,
                                           settings);
    };
    seams.wait_for_vassal = [](run::TestSession& s) { (void)dynamic_cast<run::MasterSession&>(s).wait_for_vassal(); };
    const pid_t master = ::getpid();
    const double cpu0 = cpu_seconds();
    const run::testing::DriveSummary summary = run::testing::drive_session<run::SessionTypes>(seams, hooks, forker);
    if (::getpid() != master) ::_exit(summary.exit_status);  // the forked vassal ends here
    JobFigures f{static_cast<double>(summary.reports.size()), static_cast<double>(counts.received + counts.sent),
                 cpu_seconds() - cpu0, summary.exit_status};
    (void)!::write(out[1], &f, sizeof f);
    ::_exit(0);
  }
  ::close(out[1]);
  JobFigures f;
  if (::read(out[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) f = {};
  ::close(out[0]);
  int st = 0;
  ::waitpid(child, &st, 0);
  return f;
}

// The same number of trivial tests under pytest-xdist with 4 workers: the controller's
// handled worker events and its CPU time over the session.
JobFigures run_xdist() {
  char tmpl[] = "/tmp/vorn_orch_xdist_XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  for (size_t m = 0; m < kJobTests / 100; ++m) {
    std::ofstream f(dir / fmt::format("test_m{}.py", m));
    for (size_t i = 0; i < 100; ++i) f << fmt::format("def test_{}():\n    pass\n\n\n", i);
  }
  const fs::path figures = dir / "figures.json";
  const std::string cmd =
      fmt::format("cd {} && PYTHONPATH={} XDIST_COUNT_OUT={} /usr/bin/python3 -m pytest -q -n {} -p xdist_count "
                  "-p no:cacheprovider > {}/out.txt 2>&1",
                  dir.string(), VORN_BENCH_DIR, figures.string(), kJobWorkers, dir.string());
  JobFigures f;
  f.status = std::system(cmd.c_str());
  if (fs::exists(figures)) {
    std::ifstream in(figures);
    const auto j = nlohmann::json::parse(in);
    f.tests = j["tests"].get<double>();
    f.messages = j["events"].get<double>();
    f.master_cpu_s = j["cpu_s"].get<double>();
  }
  fs::remove_all(dir);
  return f;
}

void report(benchmark::State& state, const JobFigures& f, bool cpu) {
  if (f.status != 0 || f.tests == 0) {
    state.SkipWithError("the job did not complete");
    return;
  }
  state.counters["tests"] = f.tests;
  if (cpu)
    state.counters["cpu_s_per_1000"] = f.master_cpu_s * 1000.0 / f.tests;
  else
    state.counters["per_test"] = f.messages / f.tests;
}

void BM_Orch_MessagesPerTest(benchmark::State& state) {
  for (auto _ : state) report(state, run_job(), false);
}
BENCHMARK(BM_Orch_MessagesPerTest)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Orch_XdistEventsPerTest(benchmark::State& state) {
  for (auto _ : state) report(state, run_xdist(), false);
}
BENCHMARK(BM_Orch_XdistEventsPerTest)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Orch_MasterCpu(benchmark::State& state) {
  for (auto _ : state) report(state, run_job(), true);
}
BENCHMARK(BM_Orch_MasterCpu)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Orch_XdistControllerCpu(benchmark::State& state) {
  for (auto _ : state) report(state, run_xdist(), true);
}
BENCHMARK(BM_Orch_XdistControllerCpu)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
