// The vassal's and a worker's view of their process in tests: settings given, nothing to
// ship, real memory figures, a settable termination flag and a real exit.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "infra/resource_monitor.h"
#include "run/vassal.h"
#include "run/worker/worker.h"

namespace vorn::run::testing {

using std::chrono::nanoseconds;

// A control group "job" below `root` with the given limit and current use, on a machine of
// 64 GB: the roots for the memory readers. `set_fake_cgroup_current` changes the use.
inline void set_fake_cgroup_current(const std::filesystem::path& root, uint64_t current) {
  const std::filesystem::path tmp = root / "sys/fs/cgroup/job/memory.current.tmp";
  std::ofstream(tmp) << current << "\n";
  std::filesystem::rename(tmp, root / "sys/fs/cgroup/job/memory.current");
}
inline infra::SysRoots fake_cgroup(const std::filesystem::path& root, uint64_t max, uint64_t current) {
  std::filesystem::create_directories(root / "proc/self");
  std::filesystem::create_directories(root / "sys/fs/cgroup/job");
  std::ofstream(root / "proc/meminfo") << "MemTotal:       64000000 kB\n";
  std::ofstream(root / "proc/self/cgroup") << "0::/job\n";
  std::ofstream(root / "sys/fs/cgroup/job/memory.max") << max << "\n";
  set_fake_cgroup_current(root, current);
  return {(root / "proc").string(), (root / "sys").string()};
}

// A worker's process in a test: nothing to ship, real memory figures (the growth from the
// last rebase, checked against `max_mem_mb` when set), a real exit.
class ChildWorkerProcess final : public WorkerProcess {
 public:
  ChildWorkerProcess(bool threaded, infra::SysRoots cgroup, uint64_t max_mem_mb = 0)
      : threaded_(threaded), cgroup_(std::move(cgroup)), max_mem_mb_(max_mem_mb) {}
  WorkerSettings settings() override {
    WorkerSettings s;
    s.threaded = threaded_;
    s.max_worker_mem_mb = max_mem_mb_;
    return s;
  }
  void rebase(const std::string&) override { base_kib_ = own_rss_kib(); }
  Delta take_delta(bool) override { return {{0}, std::nullopt}; }
  int64_t private_mem_growth_kib() override {
    return static_cast<int64_t>(own_rss_kib()) - static_cast<int64_t>(base_kib_);
  }
  uint64_t cgroup_memory_bytes() override { return infra::read_cgroup_memory_current(cgroup_); }
  uint64_t own_rss_kib() override { return infra::read_process_rss_kb(static_cast<uint32_t>(::getpid())); }
  void kick_watchdog(std::optional<nanoseconds>) override {}
  void stop_tracer_threads() override {}
  void start_tracer_threads() override {}
  void close_trace(uint8_t) override {}
  void close_session(uint8_t) override {}
  void ship_span(const db::Span&) override {}
  [[noreturn]] void exit_process(int status) override { ::_exit(status); }

 private:
  bool threaded_;
  infra::SysRoots cgroup_;
  uint64_t max_mem_mb_;
  uint64_t base_kib_ = 0;
};

// The vassal's process: settings given, the termination flag settable, the last log lines
// written to a file before the process ends (the test reads them from its own process).
class FakeVassalProcess final : public VassalProcess {
 public:
  explicit FakeVassalProcess(VassalSettings s) : settings_(std::move(s)) {}
  VassalSettings settings() override { return settings_; }
  void stop_tracer_threads() override {}
  void start_tracer_threads() override {}
  bool termination_requested() override { return terminated.load(); }
  void install_worker_crash_callback(void (*)(int, siginfo_t*, void*)) override {}
  void handle_signaled(std::string_view) override {}
  std::shared_ptr<WorkerProcess> worker_process() override {
    return std::make_shared<ChildWorkerProcess>(settings_.threaded, settings_.cgroup_roots);
  }
  void close_session() override { events.push_back("close_session"); }
  void close_trace() override { events.push_back("close_trace"); }
  [[noreturn]] void exit_process(int status) override {
    if (before_exit) before_exit(status);
    ::_exit(status);
  }

  VassalSettings settings_;
  std::atomic<bool> terminated{false};
  std::vector<std::string> events;
  std::function<void(int)> before_exit;
};

}  // namespace vorn::run::testing
