// The worker's own cost per test (memory checkpoint, spans, an empty coverage delta taken
// from a live session's graph, encode, send on a real loopback connection) over 10^4 no-op tests, against pytest's own cost per
// empty test (`/usr/bin/python3 -m pytest -q -p no:cacheprovider` on 10^4 empty tests) in the
// same run. Both report wall-clock microseconds per test; the ratio is read off the two lines.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "hub/bg_client.h"
#include "hub/direct/direct_socket.h"
#include "test_util.h"
#include "live_fixture.h"
#include "run/worker/worker.h"
#include "run/worker/worker_process.h"

namespace {

using namespace std::chrono_literals;
using namespace vorn;
constexpr int kTests = 10000;

// The engine's process over a live session of its own (an empty graph, so each delta is an
// empty one), except that the bench's own trace context stays open between iterations.
class BenchProcess final : public run::SessionWorkerProcess {
 public:
  explicit BenchProcess(live::Session& session)
      : SessionWorkerProcess(
            [this](const std::function<void(live::Session&)>& fn) {
              std::lock_guard lock(mu_);
              fn(*session_);
            },
            {.threaded = true}),
        session_(&session) {}
  void close_trace(uint8_t) override {}

 private:
  std::recursive_mutex mu_;
  live::Session* session_;
};

class NoopHooks final : public run::WorkerHooks {
 public:
  int32_t fork(std::string, std::optional<std::string>, std::string, std::optional<db::RestartEvent>,
               std::optional<db::Span>, bool) override {
    return -1;
  }
  void run_in_thread(std::string, std::function<void()>) override {}
  void seed_isolated_paths(uint64_t) override {}
  void init_worker(uint64_t, bool) override {}
  void close_worker() override {}
  run::TestRunOutput run_test(const scheduler::WorkerTask&, std::optional<std::string>, db::Span span,
                              run::StartNotify notify) override {
    if (first) first_start = std::chrono::steady_clock::now();
    first = false;
    notify();
    last_end = std::chrono::steady_clock::now();
    span.result = 1;
    return {{}, std::move(span)};
  }
  void finish_batch() override {}

  bool first = true;
  std::chrono::steady_clock::time_point first_start, last_end;
};

// One worker over kTests tests; the master answers, assigns them all, drains and closes.
void BM_Worker_TestOverhead(benchmark::State& state) {
  std::vector<scheduler::WorkerTask> tasks;
  for (int i = 0; i < kTests; ++i) {
    scheduler::WorkerTask t;
    t.kind = scheduler::WorkerTaskKind::Test;
    t.name = fmt::format("tests/test_empty.py::test_{}", i);
    t.task_id = {static_cast<uint64_t>(i), std::nullopt};
    tasks.push_back(std::move(t));
  }
  double wall = 0;
  for (auto _ : state) {
    uint16_t port = 0;
    const int listener = hub::test::listen_loopback(port);
    // The master in a process of its own, so that its draining does not count here.
    const pid_t master = ::fork();
    if (master == 0) {
      hub::DirectSocketHub hub(listener);
      Uuid process;
      int requests = 0;
      for (;;) {
        for (auto& e : hub.poll(50ms, {})) {
          if (e.kind == hub::PollEvent::Kind::Hello) {
            process = e.hello.process_uuid;
            hub.send(e.hello.key, process, encode_msg(false));
          } else if (e.kind == hub::PollEvent::Kind::Message) {
            const auto m = scheduler::decode_worker2sched(e.data.span());
            if (!std::holds_alternative<scheduler::w2s::RequestWork>(m)) continue;
            if (++requests == 1) {
              hub.send(e.key, process,
                       encode_msg(scheduler::Sched2WorkerMsg(scheduler::s2w::AssignWork{scheduler::QueueId::Regular, tasks})));
            } else {
              hub.close_client(e.key, process);
              std::_Exit(0);
            }
          } else if (e.kind == hub::PollEvent::Kind::Disconnected) {
            std::_Exit(1);
          }
        }
      }
    }
    ::close(listener);
    auto factory = hub::DirectSocketFactory::create(fmt::format("127.0.0.1:{}", port));
    auto pair = run::make_channel_pair();
    auto hooks = std::make_shared<NoopHooks>();
    live::testing::Fixture session;
    auto w = run::Worker::create(std::make_shared<BenchProcess>(*session.session), 1, 1,
                                 factory.connect_bg(hub::ClientKey::worker(1), {}, hub::ThreadHandler{}), hooks,
                                 std::move(pair.worker));
    // The vassal's end, drained on the side: the socket buffer would fill with start frames.
    run::set_nonblocking(pair.vassal.get(), false);
    std::thread vassal([fd = pair.vassal.get()] {
      for (;;) {
        char chunk[4096];
        if (::read(fd, chunk, sizeof chunk) <= 0) return;
      }
    });
    w->run(false);
    w.reset();  // closes the worker's end: the drain reads end-of-file
    vassal.join();
    int status = 0;
    ::waitpid(master, &status, 0);
    // From the first test's start to the last one's end: the worker's work between tests.
    wall += std::chrono::duration<double>(hooks->last_end - hooks->first_start).count();
  }
  state.counters["us_per_test"] = wall * 1e6 / static_cast<double>(state.iterations() * kTests);
}
BENCHMARK(BM_Worker_TestOverhead)->Unit(benchmark::kMillisecond)->Iterations(3);

// pytest's own run of kTests empty tests, per test.
void BM_Pytest_EmptyTest(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("vorn_worker_bench_{}", ::getpid());
  std::filesystem::create_directories(dir);
  {
    std::ofstream f(dir / "test_empty.py");
    for (int i = 0; i < kTests; ++i) f << "def test_" << i << "():\n    pass\n";
  }
  const std::string cmd =
      fmt::format("cd '{}' && /usr/bin/python3 -m pytest -q -p no:cacheprovider test_empty.py > /dev/null 2>&1", dir.string());
  double wall = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("pytest failed");
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  std::filesystem::remove_all(dir);
  state.counters["us_per_test"] = wall * 1e6 / static_cast<double>(state.iterations() * kTests);
}
BENCHMARK(BM_Pytest_EmptyTest)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
