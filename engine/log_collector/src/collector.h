// The log collector: one background thread per process that expands glob patterns every
// 500 ms, follows each matching file with a Tailer, learns the pids of supervisord programs
// and hands the rows to a Sink.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <sys/types.h>
#include <vector>

#include "log_collector/sink.h"
#include "log_collector/supervisor.h"
#include "log_collector/tailer.h"

namespace vorn::log_collector {

struct Settings {
  std::chrono::milliseconds interval{500};
  supervisor::Settings supervisor;
};

class Collector {
 public:
  Collector() = default;
  Collector(Collector&&) = default;
  // Stops the collector it replaces.
  Collector& operator=(Collector&& other) noexcept;
  // Stops the thread when it still runs.
  ~Collector();

  // Sets the stop flag and joins; the thread's last round and flush happen first.
  void stop();
  bool running() const { return thread_.joinable(); }

 private:
  friend Collector start_with_sink(std::vector<std::string>, std::shared_ptr<Sink>, Settings);
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::string> failure_;  // what ended the thread early, if anything
  std::thread thread_;
  pid_t owner_pid_ = 0;  // a forked child has no such thread and must not join it
};

using Tailers = std::map<std::string, Tailer>;

Collector start(std::vector<std::string> patterns);
Collector start_with_sink(std::vector<std::string> patterns, std::shared_ptr<Sink> sink, Settings settings = {});

// The process-wide collector: start replaces a running one, stop waits for its thread.
void start_global(std::vector<std::string> patterns);
void stop_global();

// Regular files the glob pattern matches, in glob's order; throws vorn::Error for a pattern
// that is not a valid glob.
std::vector<std::string> expand(const std::string& pattern);

void apply_pids(Tailers& tailers, const std::map<std::string, uint32_t>& pids);

// The collector thread's state and one round of it (exposed for tests).
class CollectorState {
 public:
  CollectorState(std::vector<std::string> patterns, std::shared_ptr<Sink> sink, Settings settings);
  void poll_once();
  // Flushes every tailer's pending record and span rows, and drops the writers.
  void finish();
  const Tailers& tailers() const { return tailers_; }

 private:
  std::vector<std::string> patterns_;
  std::shared_ptr<Sink> sink_;
  Settings settings_;
  Tailers tailers_;
  bool asked_supervisor_ = false;
};

}  // namespace vorn::log_collector
