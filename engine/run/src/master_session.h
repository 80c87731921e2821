// The master session's own rules, kept apart from the event loop that applies them: which
// vassal numbers get workers, the vassal link records, the newest coverage statistics per
// process, a collection failure's texts, the exit status, and stopping the forked local
// vassal at the end of the run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "base/log.h"
#include "pgraph/span_flags.h"
#include "run/coverage_stats.h"
#include "run/vassal_protocol.h"
#include "scheduler/client.h"
#include "scheduler/parallel.h"
#include "scheduler/sched_seams.h"

namespace vorn::db {
struct JobStatus;
}
namespace vorn::scheduler {
struct JobReport;
}

namespace vorn::run {

// One record per vassal that said hello; never removed.
struct VassalLink {
  bool connected = false;
};

class VassalLinks {
 public:
  // Inserts or replaces the record of `vassal`, connected.
  void hello(uint64_t vassal);
  // Marks `vassal` disconnected and logs it; a vassal without record only gets a warning.
  void gone(uint64_t vassal, uint64_t node_count);
  bool any_connected() const;
  size_t connected_count() const;
  size_t size() const { return links_.size(); }
  const VassalLink* find(uint64_t vassal) const;
  const std::map<uint64_t, VassalLink>& links() const { return links_; }

 private:
  std::map<uint64_t, VassalLink> links_;
};

// The workers of vassal `v`: v × per_node up to (v + 1) × per_node. Nothing for a vassal
// number outside the plan (v ≥ node_count) or a range that does not fit in 64 bits: such a
// vassal would run workers whose numbers belong to no node or to another node.
std::optional<WorkerRange> vassal_worker_range(uint64_t vassal, uint64_t node_count, uint64_t workers_per_node);

// Whether `worker` may be reported by `vassal` (its made-up results name one of its workers).
bool vassal_owns_worker(uint64_t vassal, uint64_t worker, uint64_t node_count, uint64_t workers_per_node);

// The hello reply to vassal `vassal`, recording its link. A vassal number outside the plan
// gets no link, an empty range and `already_closed`, so it starts no worker.
template <class Types>
BasicVassalInit<Types> vassal_hello_reply(VassalLinks& links, uint64_t vassal, const scheduler::SchedHelloData& hello,
                                          const scheduler::ParallelConfig& parallel,
                                          const typename Types::LoadPlan& load_plan,
                                          const typename Types::RunConfig& run_config, bool closing);
// Logs the core-count banner when the vassal's logical cores differ from the master's.
void check_vassal_cores(uint64_t vassal, const scheduler::SchedHelloData& hello, uint64_t master_cores);

// Whether the event loop may apply a message of vassal `vassal`: the collection only from the
// master's own node, a made-up result only for one of the sender's workers. A refused
// message is logged.
template <class Types>
bool vassal_message_allowed(uint64_t vassal, const BasicVassal2SchedMsg<Types>& msg,
                            const scheduler::ParallelConfig& parallel);

// "Closing {n} vassals" with every record counted, then `send(vassal)` for each connected
// one; a failed send is logged and the next vassal follows.
void close_vassals(const VassalLinks& links, const std::function<void(uint64_t vassal)>& send);

// The newest statistics per `stats_id`: a report replaces the stored one only with a larger
// `seq`; of two with the same `seq` the first stays.
using CoverageStatsById = std::unordered_map<std::string, CoverageStatsReport>;
void record_coverage_stats(CoverageStatsById& stats, const CoverageStatsReport& report);

// The job's error for a failed collection: the one text, "{n} errors; first: {first}", or
// "Load failure without error message".
std::string collection_error_text(std::span<const std::string> errors);
// Logs "Collection errors: {n}, last={quoted last}" at error level.
void log_collection_errors(std::span<const std::string> errors);

// "Killed by {name} ({number})", the name "unknown" when there is none.
std::string killed_text(std::optional<std::string_view> signal_name, int signal_number);

// The process exit status for the job's final result: 0 for OK, else 1.
int32_t exit_status_for(pgraph::SpanResult result);
// What the trace is closed with: the result, NOT_SET for one outside 1..13.
pgraph::SpanResult trace_result_for(pgraph::SpanResult result);

// A failed event loop on the job row: KILLED for the signal error, else FAILED; the error
// text only when the row had none.
void record_loop_error(db::JobStatus& job, std::string_view error, bool signaled);

// The final result at the end of the session: a received signal makes it KILLED with
// "Killed by …" as the row's and the report's error; an unset result becomes KILLED. True
// when the row changed and must be saved.
bool settle_final_result(db::JobStatus& job, std::string& report_error, const scheduler::TerminationCheck& crash);

// False, with the warning, when the job report still has tests without an outcome: then the
// finishing phase neither computes the coverage totals nor saves a baseline.
bool can_conclude(const scheduler::JobReport& report);

// Whether the finishing phase saves the baseline; the first condition that fails is logged
// (the scheduler's status for unfinished tasks is the caller's to log).
enum class BaselineSave : uint8_t { Save, SensorsDisabled, CollectNotSucceeded, NotAllFinished };
BaselineSave decide_baseline_save(bool sensors_disabled, std::optional<bool> collect_succeeded, bool all_finished);

// The drain of application coverage: ends when no application is connected, or after
// `window` without application coverage (logged with the count still connected). Every
// message carrying coverage restarts the window.
class DrainWindow {
 public:
  using Clock = std::chrono::steady_clock;
  DrainWindow(Clock::time_point now, std::chrono::nanoseconds window) : last_(now), window_(window) {}
  void progress(Clock::time_point now) { last_ = now; }
  // True while the drain goes on.
  bool keep_going(Clock::time_point now, size_t apps_connected) const;

 private:
  Clock::time_point last_;
  std::chrono::nanoseconds window_;
};

// The engine thread's deadlock deadline while a master call runs: every poll arms it, and
// it is cleared when the call returns to Python, also by an exception, so that a slow
// pytest teardown after the run is not taken for a deadlock.
class WatchdogLease {
 public:
  using Kick = std::function<void(std::optional<std::chrono::nanoseconds>)>;
  explicit WatchdogLease(Kick kick) : kick_(std::move(kick)) {}
  WatchdogLease(const WatchdogLease&) = delete;
  WatchdogLease& operator=(const WatchdogLease&) = delete;
  ~WatchdogLease() { kick_(std::nullopt); }
  void arm(std::chrono::nanoseconds timeout) { kick_(timeout); }

 private:
  Kick kick_;
};

struct OwnVassalTiming {
  // A connected vassal's time to exit after the close message (worker exit grace + worker
  // kill grace + vassal stop allowance).
  std::chrono::milliseconds graceful{15000};
  // After SIGTERM, before SIGKILL.
  std::chrono::milliseconds kill_wait{3000};
  std::chrono::milliseconds poll{50};
};

// Waits for the forked local vassal `pid` to end: a connected vassal gets `graceful` before
// SIGTERM, a disconnected one SIGTERM at once; SIGKILL `kill_wait` after SIGTERM, then no
// more waiting. Signal failures are ignored; a failing wait is logged and ends the wait.
// `serve`, when given, replaces the sleep between two looks at the child: the master keeps
// its hub served (a vassal ends its connection and waits for the master's end of it). Looks
// come every few milliseconds for the first second, then up to `poll` apart.
void close_own_vassal(pid_t pid, bool connected, const OwnVassalTiming& timing,
                      const std::function<void(std::chrono::milliseconds)>& serve = {});

template <class Types>
BasicVassalInit<Types> vassal_hello_reply(VassalLinks& links, uint64_t vassal, const scheduler::SchedHelloData& hello,
                                          const scheduler::ParallelConfig& parallel,
                                          const typename Types::LoadPlan& load_plan,
                                          const typename Types::RunConfig& run_config, bool closing) {
  BasicVassalInit<Types> init{.worker_range = {}, .load_plan = load_plan, .run_config = run_config,
                              .already_closed = closing};
  auto range = vassal_worker_range(vassal, parallel.node_count, parallel.workers_per_node);
  if (!range) {
    log::error("vorn::master", "Vassal #{} is outside the plan of {} nodes x {} workers, no workers for it", vassal,
               parallel.node_count, parallel.workers_per_node);
    init.already_closed = true;
    return init;
  }
  links.hello(vassal);
  check_vassal_cores(vassal, hello, parallel.num_cores);
  log::info("vorn::master", "Vassal #{} connected, cores={}, sending worker range: {}..{}", vassal,
            hello.logical_cores, range->first, range->end);
  init.worker_range = *range;
  return init;
}

template <class Types>
bool vassal_message_allowed(uint64_t vassal, const BasicVassal2SchedMsg<Types>& msg,
                            const scheduler::ParallelConfig& parallel) {
  if (std::holds_alternative<BasicCollectedTests<Types>>(msg)) {
    if (vassal == parallel.node_index) return true;
    log::error("vorn::master", "Collected tests from vassal #{}, not this node's #{}; dropped", vassal,
               parallel.node_index);
    return false;
  }
  const auto& finished = std::get<VassalTaskFinished>(msg);
  if (vassal_owns_worker(vassal, finished.worker, parallel.node_count, parallel.workers_per_node)) return true;
  log::error("vorn::master", "Task result from vassal #{} for worker #{} outside its range; dropped", vassal,
             finished.worker);
  return false;
}

}  // namespace vorn::run
