// The worker's process as the engine runs it: the live session behind the Python session's
// lock (run settings, program-graph deltas, the session close), the process's tracer
// (console level, memory base, spans, threads, watchdog) and its memory readings (private
// growth over the base, resident memory, the control group's current memory).
//
// One per `Worker`: the serializer session of the coverage deltas lives as long as the
// worker's connection to the master.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "graph_serde/core/session.h"
#include "infra/sysinfo.h"
#include "live/session_config.h"
#include "run/worker/worker.h"
#include "tracer/trace_context.h"

namespace vorn::py_source {
class PySessionRef;
}
namespace vorn::live {
class Session;
}

namespace vorn::run {

// Runs the function holding the lock of the process's live session.
using SessionAccess = std::function<void(const std::function<void(live::Session&)>&)>;
// The live session inside the Python session, under the Python session's reentrant lock. The
// reference must stay valid as long as the access is used.
SessionAccess py_session_access(const py_source::PySessionRef& session);

class CoverageStats;

// The process's coverage statistics, none while they are off.
CoverageStats* coverage_stats_of(const live::Session& s);
// Runs `fn` holding the process-wide coverage lock (when coverage is installed), the time
// held counted in the statistics.
void with_coverage_lock(live::Session& s, const std::function<void(CoverageStats*)>& fn);

// What the vassal knows of the worker and the run settings do not carry.
struct WorkerProcessFacts {
  bool threaded = false;
  uint64_t workers_per_node = 1;
};

// The worker's settings from the run settings: `duration_a` is the time the vassal allows
// beyond a test's own time-out, `duration_c` the uptime after which a forked worker recycles.
WorkerSettings worker_settings(const live::RunConfig& run, WorkerProcessFacts facts, bool trace_items);

class SessionWorkerProcess : public WorkerProcess {
 public:
  // `roots` locate /proc and /sys (the control group's memory).
  SessionWorkerProcess(SessionAccess session, WorkerProcessFacts facts, infra::SysRoots roots = {});
  ~SessionWorkerProcess() override;

  WorkerSettings settings() override;
  void rebase(const std::string& name) override;
  Delta take_delta(bool with_base) override;
  // In a worker forked from the vassal after its collection: goes on with the session the
  // collected graph was written with, so the first message is a delta on that stream.
  void continue_stream(graph_serde::SerializeSession ser);
  int64_t private_mem_growth_kib() override;
  uint64_t cgroup_memory_bytes() override;
  uint64_t own_rss_kib() override;
  void kick_watchdog(std::optional<std::chrono::nanoseconds> timeout) override;
  void stop_tracer_threads() override;
  void start_tracer_threads() override;
  void close_trace(uint8_t result) override;
  void close_session(uint8_t result) override;
  void ship_span(const db::Span& span) override;
  void open_span(const db::Span& span) override;
  db::Span finish_span(db::Span span) override;
  [[noreturn]] void exit_process(int status) override;

 private:
  SessionAccess session_;
  WorkerProcessFacts facts_;
  infra::SysRoots roots_;
  uint8_t console_level_ = 50;
  graph_serde::SerializeSession ser_;
  std::optional<std::vector<uint64_t>> fork_base_;  // `ser_`'s state when handed on
  std::map<uint64_t, tracer::SpanRef> open_;  // the worker's open spans, by span id
};

}  // namespace vorn::run
