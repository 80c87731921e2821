// One worker: asks the master's scheduler for work, runs each batch test by test through the
// plugin's hooks, streams each result with its coverage delta, recycles itself and classifies
// dependency-discovery groups in forked children.
//
// Everything the worker needs of its process (coverage deltas, the memory figures, the
// watchdog, the tracer threads, the session close, ending the process) goes through
// `WorkerProcess`, so that the loop runs the same on the extension module's session and on
// the scripted stand-ins of the tests.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>
#include "base/error.h"
#include "base/msg_codec.h"
#include "base/unique_fd.h"
#include "db/telemetry.h"
#include "hub/transport.h"
#include "run/dep_discovery.h"
#include "run/session.h"
#include "run/vassal_protocol.h"
#include "scheduler/proto.h"

namespace vorn::run {

// Test results as the span rows carry them.
namespace span_result {
inline constexpr uint8_t kNotSet = 0, kOk = 1, kFailed = 2, kError = 3, kKilled = 5, kXfail = 7,
                         kInternalError = 9, kOkFlaky = 10, kTimeout = 13;
}  // namespace span_result

// ---- the result payload (DepClass and DiscoveryGroupResult: run/dep_discovery.h) ----
namespace wfin {
// The coverage statistics report and the coverage message are kept in their encoded form:
// the worker writes what its process produced, the master decodes them with their owners'
// decoders.
struct Test {
  std::optional<std::vector<uint8_t>> stats_report;  // encoded CoverageStatsReport
  std::vector<uint8_t> coverage;                     // encoded CoverageMsg
  std::vector<uint8_t> report_bytes;
  uint32_t sender_pid = 0;
  friend bool operator==(const Test&, const Test&) = default;
};
// The records are written in place; the reader decodes each with its owner's decoder to find
// where it ends and keeps its bytes.
void encode(MsgWriter& w, const Test& t);
void decode(MsgReader& r, Test& t);
struct Discovery {
  uint64_t task_id = 0;
  DiscoveryGroupResult group;
  static auto msg_fields(auto& self) { return std::tie(self.task_id, self.group); }
  friend bool operator==(const Discovery&, const Discovery&) = default;
};
struct BatchFinished {
  std::vector<uint8_t> coverage;  // encoded CoverageMsg
  friend bool operator==(const BatchFinished&, const BatchFinished&) = default;
};
void encode(MsgWriter& w, const BatchFinished& b);
void decode(MsgReader& r, BatchFinished& b);
}  // namespace wfin
using WorkerFinishedMsg = std::variant<wfin::Test, wfin::Discovery, wfin::BatchFinished>;

std::vector<uint8_t> encode_worker_finished(const WorkerFinishedMsg& msg);
// The payload of a finished message, which comes from another process: the whole input must
// be one message whose records decode. Throws IoError (the codec's errors) otherwise.
WorkerFinishedMsg decode_worker_finished(std::span<const uint8_t> bytes);

// ---- the worker's view of its process ----
struct WorkerSettings {
  bool threaded = false;
  std::chrono::nanoseconds timeout_grace{0};
  std::chrono::nanoseconds min_uptime_for_voluntary_restart = std::chrono::hours(24 * 365);
  uint64_t max_worker_mem_mb = 0;  // 0: no limit
  uint64_t workers_per_node = 1;
  bool trace_items = false;  // the per-test progress line at trace level instead of info
};

class WorkerProcess {
 public:
  virtual ~WorkerProcess() = default;
  // Run and session settings, read once at creation; enables delta recording on the session's
  // program graph.
  virtual WorkerSettings settings() = 0;
  // A forked worker's tracer: the secondary console level and a new base snapshot labelled
  // `name`, which memory growth is measured against.
  virtual void rebase(const std::string& name) = 0;
  // The encoded coverage message of everything gained since the last call (with the base
  // state when asked), taken under the session and coverage locks; plus the encoded
  // statistics report when statistics are collected.
  struct Delta {
    std::vector<uint8_t> coverage;
    std::optional<std::vector<uint8_t>> stats_report;
  };
  virtual Delta take_delta(bool with_base) = 0;
  // Private-memory growth over the base snapshot, in KiB.
  virtual int64_t private_mem_growth_kib() = 0;
  // Cgroup memory in bytes (throws when unreadable) and own resident memory in KiB.
  virtual uint64_t cgroup_memory_bytes() = 0;
  virtual uint64_t own_rss_kib() = 0;
  // This thread's watchdog deadline; nothing clears it.
  virtual void kick_watchdog(std::optional<std::chrono::nanoseconds> timeout) = 0;
  virtual void stop_tracer_threads() = 0;
  virtual void start_tracer_threads() = 0;
  // Closes the trace context with the result (its spans ship).
  virtual void close_trace(uint8_t result) = 0;
  // Closes the live session with the result (trace context closed, tracer threads stopped).
  virtual void close_session(uint8_t result) = 0;
  // A finished span row of the worker's own, shipped as it is.
  virtual void ship_span(const db::Span& span) = 0;
  // The worker's batch and discovery spans: opened as the current span of the trace context,
  // so that later spans nest in it, and the spans of children forked meanwhile too; finished
  // with the row's result and attributes, giving the finished row. By default nothing is
  // opened and the row is shipped as it is.
  virtual void open_span(const db::Span& span) { (void)span; }
  virtual db::Span finish_span(db::Span span) {
    ship_span(span);
    return span;
  }
  [[noreturn]] virtual void exit_process(int status) = 0;
};

// Errors of the worker's own.
class WorkerError : public vorn::Error {
 public:
  enum class Kind : uint8_t { MasterDown, InitFailed, Decode, Signaled };
  WorkerError(Kind kind, std::string message, std::exception_ptr cause = nullptr)
      : vorn::Error(std::move(message), std::move(cause)), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// "jw4", "jw4.3".
std::string worker_name(uint64_t worker, uint64_t incarnation);
bool is_main_worker(uint64_t worker, uint64_t workers_per_node);
// At most `max` bytes of `text`, never cutting a UTF-8 sequence.
std::string cut_utf8(std::string_view text, size_t max);
// The test span's flag word.
uint64_t test_span_flags(const scheduler::WorkerTask& item, uint64_t extra_flags);
// The vassal's time-out: the item's plus the grace, saturating.
std::optional<std::chrono::nanoseconds> vassal_timeout(std::chrono::nanoseconds timeout, std::chrono::nanoseconds grace);
// The result a forked test child reports by its wait status: 1..13 from an exit status,
// NOT_SET for any other exit status, INTERNAL_ERROR for a death by signal.
uint8_t forked_child_result(int wait_status);
// The pass rule of a discovery run.
enum class PassRule : uint8_t { Passed, Flaky, Failed };
PassRule pass_rule(uint8_t result);

class Worker {
 public:
  using Conn = hub::ClientConn;
  static std::unique_ptr<Worker> create(std::shared_ptr<WorkerProcess> process, uint64_t worker, uint64_t incarnation,
                                        std::unique_ptr<Conn> master_conn, std::shared_ptr<WorkerHooks> hooks,
                                        UniqueFd vassal_fd);
  ~Worker();

  // init_worker, the loop, close; the loop's outcome (rethrown).
  void run(bool respawned);
  void close(uint8_t result);
  [[noreturn]] void restart(const db::RestartReason& reason);
  void check_restart();
  void memory_checkpoint();
  void run_loop();

  const std::string& name() const { return name_; }
  uint64_t finished() const { return finished_; }
  uint64_t failed() const { return failed_; }
  uint64_t stolen() const { return stolen_; }
  size_t queue_len() const { return task_queue_.size(); }
  // Moves the clock of the guard's and the uptime's measure (tests).
  void age(std::chrono::nanoseconds by);

  // How one read went.
  enum class Poll : uint8_t { Messages, Closed, Nothing };
  Poll poll_one(std::optional<std::chrono::nanoseconds> timeout);
  void request_work();
  db::Span run_test(const scheduler::WorkerTask& item, uint64_t extra_flags, std::optional<std::string> next_name);
  uint8_t run_test_forked(scheduler::WorkerTask item, uint64_t extra_flags);

 private:
  Worker() = default;
  void handle(const hub::Bytes& body);
  void end_batch_span();
  void start_notification(const scheduler::WorkerTask& item);
  void run_discovery(const scheduler::WorkerTask& item);
  bool in_worker_process() const;

  std::shared_ptr<WorkerProcess> process_;
  std::unique_ptr<Conn> master_conn_;
  std::shared_ptr<WorkerHooks> hooks_;
  UniqueFd vassal_fd_;
  WorkerSettings settings_;
  std::string name_;
  std::string batch_span_type_;
  std::deque<scheduler::WorkerTask> task_queue_;
  std::vector<hub::Bytes> pending_;  // read with the hello reply, handled first by the loop
  std::vector<uint8_t> vassal_buf_;
  using Clock = std::chrono::steady_clock;
  Clock::time_point started_at_, last_progress_log_, last_memory_check_;
  uint64_t worker_num_ = 0;
  uint64_t incarnation_ = 0;
  std::optional<db::Span> batch_span_;
  uint64_t items_in_batch_ = 0, finished_ = 0, stolen_ = 0, failed_ = 0, batch_num_ = 0;
  uint32_t pid_ = 0;
  bool work_requested_ = false, flush_next_start_ = true, master_closed_ = false, forked_ = false, delta_sent_ = false;
  bool discovery_child_ = false;  // the in-process discovery child: run_test hands frames back
};

}  // namespace vorn::run
