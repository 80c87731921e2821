/*
 * Holds the rules that the master's event loop and shutdown consult, mostly as free functions that
 * take their state as arguments. A vassal's hello creates its link record, a disconnect only flips
 * the flag, and the records later decide who is sent a close and whether the local vassal is given
 * time to exit by itself. The result helpers work on the job row in order: a loop error is
 * recorded first, then the final result is settled, and the exit status is derived from that.
 */
#include "run/master_session.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "base/fmt_util.h"
#include "base/log.h"
#include "db/job_status.h"
#include "scheduler/job_report.h"

namespace vorn::run {

namespace {
constexpr std::string_view kMasterSessionLog = "vorn::master";
}

// Replacing the whole record lets a vassal that disconnected and says hello again count as
// connected.
void VassalLinks::hello(uint64_t vassal) { links_[vassal] = VassalLink{.connected = true}; }

void VassalLinks::gone(uint64_t vassal, uint64_t node_count) {
  auto it = links_.find(vassal);
  if (it == links_.end()) {
    log::warn(kMasterSessionLog, "Vassal {}/{} disconnected before its hello was processed", vassal, node_count);
    return;
  }
  // The record stays, so size() still counts this vassal while connected_count() no longer does.
  it->second.connected = false;
  log::info(kMasterSessionLog, "Vassal {}/{} disconnected, vassals_connected={}", vassal, node_count, connected_count());
}

// Also false before the first hello; the run loop ends the job with an error if it sees this while
// tests are unfinished.
bool VassalLinks::any_connected() const {
  return std::any_of(links_.begin(), links_.end(), [](const auto& kv) { return kv.second.connected; });
}

size_t VassalLinks::connected_count() const {
  return static_cast<size_t>(
      std::count_if(links_.begin(), links_.end(), [](const auto& kv) { return kv.second.connected; }));
}

// The pointer refers into the map. Map nodes do not move and no record is erased, so later hellos
// leave it valid.
const VassalLink* VassalLinks::find(uint64_t vassal) const {
  auto it = links_.find(vassal);
  return it == links_.end() ? nullptr : &it->second;
}

// The range is half-open: vassal 2 of 3 with 4 workers per node gets 8 up to but not including 12,
// while vassal 3 of 3 gets nothing.
std::optional<WorkerRange> vassal_worker_range(uint64_t vassal, uint64_t node_count, uint64_t workers_per_node) {
  if (vassal >= node_count) return std::nullopt;
  uint64_t first = 0;
  uint64_t end = 0;
  // Both steps are checked because a wrapped product or sum would yield small numbers that belong
  // to another node.
  if (__builtin_mul_overflow(vassal, workers_per_node, &first) || __builtin_add_overflow(first, workers_per_node, &end))
    return std::nullopt;
  return WorkerRange{first, end};
}

bool vassal_owns_worker(uint64_t vassal, uint64_t worker, uint64_t node_count, uint64_t workers_per_node) {
  auto range = vassal_worker_range(vassal, node_count, workers_per_node);
  // A vassal outside the plan has no range and so owns no worker. With 4 per node, worker 12
  // belongs to vassal 3, not to vassal 2.
  return range && worker >= range->first && worker < range->end;
}

void check_vassal_cores(uint64_t vassal, const scheduler::SchedHelloData& hello, uint64_t master_cores) {
  if (master_cores == hello.logical_cores) return;
  log::error(kMasterSessionLog,
             "\n!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n!! VASSAL #{} CPU MISMATCH - "
             "workers_per_node may be wrong\n!! master: {} logical cores, vassal: {} physical / {} "
             "logical\n!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!",
             vassal, master_cores, hello.physical_cores, hello.logical_cores);
}

void close_vassals(const VassalLinks& links, const std::function<void(uint64_t vassal)>& send) {
  log::info(kMasterSessionLog, "Closing {} vassals", links.size());
  for (const auto& [vassal, link] : links.links()) {
    if (!link.connected) continue;
    try {
      send(vassal);
    } catch (const std::exception& e) {
      log::error(kMasterSessionLog, "Error sending close to vassal #{}: {}", vassal, e.what());
    }
  }
}

void record_coverage_stats(CoverageStatsById& stats, const CoverageStatsReport& report) {
  auto it = stats.find(report.stats_id);
  // Reports may be handed in out of order: once seq 5 is stored, a later call with seq 3 changes
  // nothing.
  if (it != stats.end() && it->second.seq >= report.seq) return;
  stats.insert_or_assign(report.stats_id, report);
}

std::string collection_error_text(std::span<const std::string> errors) {
  if (errors.empty()) return "Load failure without error message";
  if (errors.size() == 1) return errors.front();
  return fmt::format("{} errors; first: {}", errors.size(), errors.front());
}

// Shows the last error, whereas collection_error_text picks the first, so the log and the job's
// error can differ for one failure.
void log_collection_errors(std::span<const std::string> errors) {
  std::string_view last = errors.empty() ? std::string_view("Load failure without error message") : errors.back();
  log::error(kMasterSessionLog, "Collection errors: {}, last={}", errors.size(), debug_str(last));
}

std::string killed_text(std::optional<std::string_view> signal_name, int signal_number) {
  return fmt::format("Killed by {} ({})", signal_name.value_or("unknown"), signal_number);
}

// The caller replaces this status with 128 + SIGTERM, which is 143, when SIGTERM killed the run.
int32_t exit_status_for(pgraph::SpanResult result) { return result == pgraph::SpanResult::Ok ? 0 : 1; }

pgraph::SpanResult trace_result_for(pgraph::SpanResult result) {
  // Callers cast the job row's raw byte to the enum unchecked, so a value such as 14 can arrive
  // here.
  auto v = static_cast<uint8_t>(result);
  return v >= 1 && v <= 13 ? result : pgraph::SpanResult::NotSet;
}

void record_loop_error(db::JobStatus& job, std::string_view error, bool signaled) {
  // The result is overwritten even if one was set, while an earlier error text is kept.
  job.result = static_cast<uint8_t>(signaled ? pgraph::SpanResult::Killed : pgraph::SpanResult::Failed);
  if (job.error.empty()) job.error = error;
}

bool settle_final_result(db::JobStatus& job, std::string& report_error, const scheduler::TerminationCheck& crash) {
  crash.check_is_terminated();
  // A signal outranks whatever result the run reached, even Ok, and its text replaces an error
  // recorded by the loop.
  if (auto sig = crash.received_signal()) {
    auto name = crash.received_signal_name();
    job.result = static_cast<uint8_t>(pgraph::SpanResult::Killed);
    job.error = killed_text(name ? std::optional<std::string_view>(*name) : std::nullopt, *sig);
    report_error = job.error;
    return true;
  }
  // Without a signal, an unset result means nothing concluded the job. Only the result changes
  // here; both error texts stay as they are.
  if (job.result == static_cast<uint8_t>(pgraph::SpanResult::NotSet)) {
    log::error(kMasterSessionLog, "Master session finished unexpectedly");
    job.result = static_cast<uint8_t>(pgraph::SpanResult::Killed);
    return true;
  }
  return false;
}

bool can_conclude(const scheduler::JobReport& report) {
  const uint64_t n = report.unfinished_count();
  if (n == 0) return true;
  log::warn(kMasterSessionLog, "Cannot conclude session results, {} unfinished tasks", n);
  return false;
}

BaselineSave decide_baseline_save(bool sensors_disabled, std::optional<bool> collect_succeeded, bool all_finished) {
  if (sensors_disabled) {
    log::info(kMasterSessionLog, "Sensors disabled, skipping baseline save");
    return BaselineSave::SensorsDisabled;
  }
  // An empty optional, meaning no outcome of the collection is known, blocks the save just as
  // false does.
  if (collect_succeeded != true) {
    log::debug(kMasterSessionLog, "finishCollect did not finish well, baseline not saved");
    return BaselineSave::CollectNotSucceeded;
  }
  return all_finished ? BaselineSave::Save : BaselineSave::NotAllFinished;
}

bool DrainWindow::keep_going(Clock::time_point now, size_t apps_connected) const {
  // Tested before the window, so a drain with no application connected ends at once and without
  // the warning.
  if (apps_connected == 0) return false;
  // The comparison is strict: a silence of exactly the window's length ends the drain.
  if (now - last_ < window_) return true;
  log::warn(kMasterSessionLog, "Master drain: {} without app coverage; {} app syncer(s) still connected",
            format_duration_debug(window_), apps_connected);
  return false;
}

namespace {
constexpr std::chrono::milliseconds kQuickLook{4};
constexpr std::chrono::seconds kQuickLooks{1};
}  // namespace

// Polls the child instead of blocking in waitpid, so that the hub can be served between looks.
// With the default timing a connected vassal gets SIGTERM after 15 s and SIGKILL about 3 s later;
// a disconnected one gets SIGKILL about 3 s after the start.
void close_own_vassal(pid_t pid, bool connected, const OwnVassalTiming& timing,
                      const std::function<void(std::chrono::milliseconds)>& serve) {
  using Clock = std::chrono::steady_clock;
  // Empty until SIGTERM is sent; it selects which of the two deadlines below applies and keeps
  // SIGTERM from being sent twice.
  std::optional<Clock::time_point> termed;
  const auto start = Clock::now();
  const auto deadline = start + timing.graceful;
  // Taking the minimum keeps the first wait within a poll period shorter than 1 ms.
  std::chrono::milliseconds wait = std::min(std::chrono::milliseconds(1), timing.poll);
  if (!connected) {
    log::debug(kMasterSessionLog, "Sending SIGTERM to vassal, pid={}", pid);
    ::kill(pid, SIGTERM);
    termed = Clock::now();
  }
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // This waitpid has also reaped the child, so the pid must not be signalled or waited for
    // again.
    if (r == pid) {
      log::event(log::Level::Debug, kMasterSessionLog, "Local vassal exited",
                 {{"pid", std::to_string(pid)}, {"status", std::to_string(status)}});
      return;
    }
    if (r < 0) {
      // An interrupted call says nothing about the child, so it is repeated at once without
      // serving or sleeping.
      if (errno == EINTR) continue;
      log::event(log::Level::Warning, kMasterSessionLog, "waitpid for local vassal failed",
                 {{"pid", std::to_string(pid)}, {"error", std::strerror(errno)}});
      return;
    }
    // One reading serves both deadline checks, so a SIGTERM sent in this pass is not followed by
    // SIGKILL before a later look.
    auto now = Clock::now();
    if (termed && now - *termed >= timing.kill_wait) {
      log::event(log::Level::Warning, kMasterSessionLog, "Local vassal still alive after SIGTERM, sending SIGKILL",
                 {{"pid", std::to_string(pid)}});
      ::kill(pid, SIGKILL);
      return;
    }
    if (!termed && now >= deadline) {
      log::event(log::Level::Warning, kMasterSessionLog, "Local vassal did not exit gracefully, sending SIGTERM",
                 {{"pid", std::to_string(pid)}});
      ::kill(pid, SIGTERM);
      termed = now;
    }
    // A vassal ends within tens of milliseconds of the close (its telemetry written): it is
    // looked for every few milliseconds for the first second, then at waits growing to the
    // poll period. Doubling from the start saw an end at 17 ms only at 31.
    if (serve)
      serve(wait);
    else
      std::this_thread::sleep_for(wait);
    const auto cap = Clock::now() - start < kQuickLooks ? std::min(kQuickLook, timing.poll) : timing.poll;
    // With the default poll of 50 ms the waits run 1, 2, 4, 4 and so on during the first second,
    // then 8, 16, 32 and 50.
    wait = std::min(wait * 2, cap);
  }
}

}  // namespace vorn::run
