// One pass of the vassal's loop over 64 idle workers (real sleeping processes, each with its
// channel) against its floor in the same run: 64 VmRSS reads and one poll of 64 sockets.
// The pass must stay within 1.5 times the floor.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "infra/resource_monitor.h"
#include "run/testing/stand_in_types.h"
#include "run/vassal.h"

namespace {

using namespace std::chrono_literals;
using namespace vorn;
// Forks children that only sleep, keeps a socket pair to each, and times two benchmarks over them.
// BM_Vassal_Pass hands the vassal's socket ends to links inside a Vassal built on do-nothing
// collaborators, then times repeated passes. BM_Vassal_PassFloor leaves the ends in Idle and makes
// the bare system calls itself. Each benchmark builds its own Idle first, so Idle is destroyed
// last, after whatever borrowed its pids and sockets.
constexpr int kWorkers = 64;

class IdleProcess final : public run::VassalProcess {
 public:
  explicit IdleProcess(run::VassalSettings s) : s_(std::move(s)) {}
  run::VassalSettings settings() override { return s_; }
  void stop_tracer_threads() override {}
  void start_tracer_threads() override {}
  bool termination_requested() override { return false; }
  void install_worker_crash_callback(void (*)(int, siginfo_t*, void*)) override {}
  void handle_signaled(std::string_view) override {}
  std::shared_ptr<run::WorkerProcess> worker_process() override { return nullptr; }
  void close_session() override {}
  void close_trace() override {}
  // The one override that can't be a no-op, because a noreturn function must not return. `_exit`
  // ends the process without running atexit handlers or static destructors.
  [[noreturn]] void exit_process(int status) override { ::_exit(status); }

 private:
  run::VassalSettings s_;
};

class QuietConn final : public hub::ClientConn {
 public:
  void send(hub::Bytes, bool) override {}
  hub::ReadResult read(std::optional<std::chrono::nanoseconds>) override { return hub::ReadResult::timeout(); }
  void shutdown() override {}
};

// 64 sleeping children and the vassal's ends of their channels; killed at the end.
struct Idle {
  Idle() {
    for (int i = 0; i < kWorkers; ++i) {
      run::ChannelPair pair = run::make_channel_pair();
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // `pause` returns after a caught signal, so the loop keeps a child from falling through
        // into the parent's code and forking children of its own.
        for (;;) ::pause();
      }
      pids.push_back(pid);
      ends.push_back(std::move(pair.vassal));
      workers.push_back(std::move(pair.worker));
    }
  }
  ~Idle() {
    // Signal all the children before waiting for the first, so that they die side by side; the
    // second loop then reaps them and leaves no zombies.
    for (pid_t p : pids) ::kill(p, SIGKILL);
    for (pid_t p : pids) ::waitpid(p, nullptr, 0);
  }
  std::vector<pid_t> pids;
  // The worker ends are never read. Holding them open keeps the channels from reporting a hang-up,
  // so a poll of the vassal's ends finds nothing ready.
  std::vector<UniqueFd> ends, workers;
};

void BM_Vassal_Pass(benchmark::State& state) {
  Idle idle;
  run::VassalSettings s;
  s.drain_interval = 0ns;  // the poll only looks
  auto v = std::make_unique<run::Vassal<run::testing::StandInTypes>>(
      std::make_shared<IdleProcess>(s), nullptr, std::make_unique<QuietConn>(), nullptr, nullptr,
      run::Vassal<run::testing::StandInTypes>::Init{}, true);
  for (int i = 0; i < kWorkers; ++i) {
    run::VassalWorkerLink l;
    l.worker_num = static_cast<uint64_t>(i);
    l.pid = idle.pids[i];
    l.socket = std::move(idle.ends[i]);
    l.spawned_at = run::VassalClock::now();
    // Must come before the next line, which moves `l` away.
    v->pids_mut()[idle.pids[i]] = l.worker_num;
    v->links_mut().emplace(l.worker_num, std::move(l));
  }
  for (auto _ : state) benchmark::DoNotOptimize(v->pass(run::VassalClock::now()));
  // The children are Idle's to end.
  for (auto& [n, l] : v->links_mut()) l.pid.reset();
  v->pids_mut().clear();
}
BENCHMARK(BM_Vassal_Pass)->Unit(benchmark::kMicrosecond);

void BM_Vassal_PassFloor(benchmark::State& state) {
  Idle idle;
  std::vector<pollfd> fds;
  // These are borrowed descriptors: `idle.ends` still owns them and must outlive `fds`.
  for (const auto& e : idle.ends) fds.push_back({e.get(), POLLIN, 0});
  for (auto _ : state) {
    uint64_t sum = 0;
    for (pid_t p : idle.pids) sum += infra::read_process_rss_kb(static_cast<uint32_t>(p));
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(::poll(fds.data(), fds.size(), 0));
  }
}
BENCHMARK(BM_Vassal_PassFloor)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
