// The vassal's process as the engine runs it: the live session behind the Python session's
// lock (run settings, the collected program graph, the session close), the process's tracer
// (threads around forks, the trace context), its crash handler (the termination flag, the
// crash callback of a worker child, a worker's signalled end) and the workers' own
// `SessionWorkerProcess`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "live/session_config.h"
#include "run/coverage_stats.h"
#include "run/vassal.h"
#include "run/worker/worker_process.h"

namespace vorn::tracer {
class CrashHandler;
}

namespace vorn::run {

// What the vassal knows of its node and the run settings do not carry.
struct VassalProcessFacts {
  bool threaded = false;
  uint64_t num_cores = 0;
  uint64_t workers_per_node = 1;
  uint64_t node_index = 0;
  // Forked workers go on with the stream the collected graph was written on (the master
  // that reads the collection keeps its end): only the master's own vassal, forking its
  // workers.
  bool workers_continue_stream = false;
  // The session's timing block and the memory readers' roots; the fields the run settings
  // and the facts above give are set over it.
  VassalSettings base;
};

// The loop's settings: `duration_b` is the workers' connection duration (none when zero),
// `duration_c` the uptime before a worker may be asked to restart for memory, `cpu_affinity`
// pins workers.
VassalSettings vassal_settings(const live::RunConfig& run, const VassalProcessFacts& facts);

// The collection's program graph and its statistics report, for a successful collection.
struct CollectedGraph {
  std::vector<uint8_t> pgraph;
  std::optional<CoverageStatsReport> stats;  // none while statistics are off
};

class SessionVassalProcess : public VassalProcess {
 public:
  SessionVassalProcess(SessionAccess session, std::shared_ptr<tracer::CrashHandler> crash_handler,
                       VassalProcessFacts facts);
  ~SessionVassalProcess() override;

  VassalSettings settings() override;
  void stop_tracer_threads() override;
  void start_tracer_threads() override;
  bool termination_requested() override;
  void install_worker_crash_callback(void (*callback)(int, siginfo_t*, void*)) override;
  void handle_signaled(std::string_view who) override;
  std::shared_ptr<WorkerProcess> worker_process() override;
  void close_session() override;
  void close_trace() override;
  // Flushes the C streams (pytest's output) and ends the process without running its
  // interpreter's exit handlers on the vassal's thread.
  [[noreturn]] void exit_process(int status) override;

  // Writes the session's whole program graph with a fresh serialization session, holding
  // the coverage lock; with statistics on, the flush is counted and the "test collection"
  // report made and logged. With `workers_continue_stream` the session is kept for the
  // workers forked later, and the graph records its changes from here on as a delta.
  CollectedGraph collected_graph();
  // A failed collection: the "test collection" report is only logged (statistics on).
  void log_collection_stats();

 private:
  SessionAccess session_;
  std::shared_ptr<tracer::CrashHandler> crash_handler_;
  VassalProcessFacts facts_;
  std::shared_ptr<graph_serde::SerializeSession> collected_stream_;
};

}  // namespace vorn::run
