// The vassal: one node's supervisor. It connects to the master, is the engine session of its
// pytest process while collection runs, then starts the node's workers (forked processes, or
// threads in threaded mode) and supervises them from one poll loop: per-test time-outs,
// memory recycling, respawns with back-off, the master's close request, and the process's
// exit status.
//
// What the vassal needs of its process (settings, tracer threads, the termination flag, the
// crash handler of a worker child, the workers' process seam, session close, the exit) goes
// through `VassalProcess`, so the loop runs the same on the extension module's session and on
// the stand-ins of the tests.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/fmt_util.h"
#include "base/log.h"
#include "base/msg_codec.h"
#include "base/unique_fd.h"
#include "db/telemetry.h"
#include "pgraph/span_flags.h"
#include "hub/transport.h"
#include "infra/sysinfo.h"
#include "run/session.h"
#include "run/vassal_protocol.h"
#include "run/worker/worker.h"
#include "scheduler/client.h"

namespace vorn::run {

using VassalClock = std::chrono::steady_clock;
using VassalInstant = VassalClock::time_point;

// The loop's timing and the session settings the vassal copies at construction.
struct VassalSettings {
  std::chrono::nanoseconds exit_grace = std::chrono::seconds(5);
  std::chrono::nanoseconds kill_grace = std::chrono::seconds(5);
  // How long an interrupted run's vassal still gives the services (telemetry) in all.
  std::chrono::nanoseconds stopping_services_time = std::chrono::milliseconds(500);
  std::chrono::nanoseconds respawn_delay = std::chrono::milliseconds(100);
  // The longest time-out of a test started again after a signal from outside killed its worker
  // mid-test: a hang killed by hand must not hang the next worker for good.
  std::chrono::nanoseconds killed_retry_timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds quick_failure_window = std::chrono::seconds(10);
  uint32_t max_quick_failures = 10;
  std::chrono::nanoseconds drain_interval = std::chrono::seconds(1);
  // While container memory stays high (or cannot be read), the check waits this long.
  std::chrono::nanoseconds memory_recheck = std::chrono::seconds(30);
  // From the second quick failure on the delay doubles from the floor up to the cap.
  std::chrono::nanoseconds backoff_floor = std::chrono::seconds(1);
  std::chrono::nanoseconds backoff_cap = std::chrono::seconds(16);
  std::chrono::nanoseconds hello_reply_limit = std::chrono::seconds(60);
  std::chrono::nanoseconds min_uptime_for_voluntary_restart = std::chrono::seconds(60);
  bool threaded = false;
  std::optional<std::chrono::nanoseconds> worker_conn_duration;
  // CPU pinning (run settings' flag) and the parallel configuration it needs.
  bool pin_workers = false;
  uint64_t num_cores = 0;
  uint64_t workers_per_node = 1;
  uint64_t node_index = 0;
  // Roots of the container memory readers (memory.current, the limit) and of the per-worker
  // readers (VmRSS, the process tree).
  infra::SysRoots cgroup_roots;
  infra::SysRoots proc_roots;
};

// The delay before respawning after the n-th consecutive quick failure (n ≥ 1): the respawn
// delay once, then max(respawn delay, floor) doubling up to the cap.
std::chrono::nanoseconds quick_failure_delay(uint32_t n, const VassalSettings& s);

// The supervision state of one worker.
struct WorkerLinkState {
  enum class Kind : uint8_t { Running, RunningTest, RestartPending, RespawnAt, Finishing, Terminating, Killing, Gone };
  Kind kind = Kind::Running;
  // RunningTest, RestartPending, Finishing, Terminating, Killing: the deadline; RespawnAt: the
  // instant.
  VassalInstant deadline{};
  // RunningTest, and Running while a test without a time-out runs (an empty name between
  // tests).
  scheduler::TaskId task_id;
  std::string test_name;
  // RunningTest.
  std::chrono::nanoseconds timeout{0};

  static WorkerLinkState at(Kind kind, VassalInstant deadline) {
    WorkerLinkState s;
    s.kind = kind;
    s.deadline = deadline;
    return s;
  }
  bool has_deadline() const { return kind != Kind::Running && kind != Kind::Gone; }
  bool polled() const { return kind == Kind::Running || kind == Kind::RunningTest; }
};
std::string_view link_state_name(WorkerLinkState::Kind kind);

// The vassal's record of one worker number.
struct VassalWorkerLink {
  uint64_t worker_num = 0;
  // The current process, while it is unreaped; never set for a thread.
  std::optional<pid_t> pid;
  UniqueFd socket;
  std::vector<uint8_t> recv_buf;
  WorkerLinkState state;
  VassalInstant spawned_at{};
  std::optional<db::RestartEvent> last_restart;
  uint32_t quick_failures = 0;
  uint32_t incarnation = 2;
  float last_rss_mb = 0;
  // The current incarnation said "no more work": its end is not a failure of the node.
  bool finished_work = false;
  // The timed test that was running when the socket hung up: a process closes its end
  // before it can be reaped, and its exit status may still say the test timed out.
  std::optional<WorkerLinkState> hung_test;

  // The next complete message, or none for now. Throws IoError, or ChannelBroken.
  std::optional<Worker2VassalMsg> recv(const ChannelSettings& settings = {});
  // `cgroup_bytes`: the container's memory, none when it could not be read.
  void record_death(db::RestartReason reason, std::optional<uint64_t> cgroup_bytes);
  // The synthetic TIMEOUT result of the running test. Fatal unless in RunningTest.
  // `killed_by`: the signal from outside that ended an earlier attempt's worker, if any.
  void send_timeout(hub::ClientConn& master, std::string_view reporter, VassalInstant now, UtcTime wall,
                    std::string_view killed_by = {});
  // The same for a RunningTest state kept elsewhere (the hung-up test).
  void send_timeout_of(WorkerLinkState& test, hub::ClientConn& master, std::string_view reporter, VassalInstant now,
                       UtcTime wall, std::string_view killed_by = {}) const;
  // The result the master gets in place of the test's own (the worker number and payload).
  static scheduler::TaskFinishedMsg timeout_result(const WorkerLinkState& state, std::string_view reporter,
                                                   std::chrono::nanoseconds elapsed, UtcTime wall,
                                                   std::string_view killed_by = {});
  // Signals the worker's process group (and the pid itself when it left the group). Nothing
  // for a thread or a reaped process.
  void signal_worker(int sig) const;
};

// ---- the crash path of a worker process ----

// The statics the crash callback reads; set in the worker child right after the fork.
void set_worker_crash_statics(int vassal_fd);
void set_sched_flusher(std::unique_ptr<hub::Flusher> flusher);
// The crash callback of a worker process: writes the Crashed frame once to the vassal (only
// in the worker process itself), then flushes the master connection. Async-signal-safe.
void notify_vassal_crash(int sig, siginfo_t* info, void* context);
// For tests: the descriptor the next crash call would write to.
int worker_vassal_fd_for_test();

// ---- the vassal's view of its process ----
class VassalProcess {
 public:
  virtual ~VassalProcess() = default;
  // The session settings, under the session's lock.
  virtual VassalSettings settings() = 0;
  // Before and after a fork (the parent also restarts its pseudo-terminal logger).
  virtual void stop_tracer_threads() = 0;
  virtual void start_tracer_threads() = 0;
  // Whether SIGTERM or SIGINT arrived (the crash handler's flag).
  virtual bool termination_requested() = 0;
  // In a worker child: the fatal-signal handlers again, with `callback` as the crash hook.
  virtual void install_worker_crash_callback(void (*callback)(int, siginfo_t*, void*)) = 0;
  // A Signaled end of a worker process: flush telemetry and let the signal end it.
  virtual void handle_signaled(std::string_view who) = 0;
  // What a worker (process or thread) needs of its process.
  virtual std::shared_ptr<WorkerProcess> worker_process() = 0;
  // The live session's close at the end of the loop (process mode).
  virtual void close_session() = 0;
  // The trace context and the tracer threads (get_exit_status).
  virtual void close_trace() = 0;
  [[noreturn]] virtual void exit_process(int status) = 0;
};

// The loop and the links; the typed `Vassal` adds the session operations and the master's
// messages.
class VassalCore {
 public:
  VassalCore(std::shared_ptr<VassalProcess> process, std::shared_ptr<hub::ClientConnFactory> conn_factory,
             std::unique_ptr<hub::ClientConn> master, std::shared_ptr<IForker> forker, WorkerRange worker_range,
             bool already_closed, bool is_local);
  virtual ~VassalCore();

  void spawn(uint64_t n);
  void set_affinity(uint64_t n);
  // The supervision loop: spawns the range and supervises until no worker is left. Process
  // mode ends the process with the honest status; returns early on a master read or
  // decoding failure (and in threaded mode at the end).
  void run_loop();
  // One pass at `now`; false when no worker is alive (the loop's end).
  enum class Pass : uint8_t { Continue, NoneAlive, Stop };
  Pass pass(VassalInstant now);
  void request_restarts(VassalInstant now);
  void handle_worker_msg(uint64_t n, Worker2VassalMsg msg, VassalInstant now);
  void handle_dead_worker(uint64_t n, std::string_view reason, VassalInstant now);
  // The test the worker was running when it went (its link's, or the one kept at hang-up).
  static WorkerLinkState* running_test(VassalWorkerLink& l);
  // The signal from outside that killed a worker running this test before, or empty.
  std::string_view killed_by(const scheduler::TaskId& id) const;
  void close_workers(VassalInstant now);
  // Interrupts every worker now (SIGINT): the run was cut short, its running tests are not
  // waited for.
  void interrupt_workers(VassalInstant now);
  void log_status() const;

  // 0 only after the master's Close (or its already-closed reply) and a good collection, with
  // the node's main workers not lost.
  int honest_status() const;

  const std::map<uint64_t, VassalWorkerLink>& links() const { return links_; }
  std::map<uint64_t, VassalWorkerLink>& links_mut() { return links_; }
  const std::map<pid_t, uint64_t>& pids() const { return pids_; }
  std::map<pid_t, uint64_t>& pids_mut() { return pids_; }
  const VassalSettings& settings() const { return settings_; }
  bool close_received() const { return close_received_; }
  bool node_failed() const { return node_failed_; }
  uint64_t memory_recycle_limit() const { return memory_recycle_limit_; }
  void set_worker_hooks(std::shared_ptr<WorkerHooks> hooks);
  const std::shared_ptr<WorkerHooks>& worker_hooks() const { return worker_hooks_; }

 protected:
  // Applies one master message; true for Close. Throws vorn::Error when it does not decode.
  virtual bool handle_master_message(std::span<const uint8_t> bytes) = 0;
  // SIGKILL to every unreaped worker's group, then reap without waiting.
  void kill_remaining();

  std::shared_ptr<VassalProcess> process_;
  std::shared_ptr<hub::ClientConnFactory> conn_factory_;
  std::unique_ptr<hub::ClientConn> master_;
  std::shared_ptr<IForker> forker_;
  std::shared_ptr<WorkerHooks> worker_hooks_;
  VassalSettings settings_;
  WorkerRange worker_range_;
  bool already_closed_ = false;
  bool is_local_ = false;
  bool collect_ok_ = false;
  // The local vassal collected no test: no worker is forked, the vassal waits for the close.
  bool nothing_collected_ = false;
  // The local vassal's collection: it forks no more workers than tests (`forked_workers`).
  std::optional<uint64_t> collected_tests_;
  // The master's Close ends a run a signal cut short (SIGINT, SIGTERM).
  bool master_interrupted_ = false;

 private:
  [[noreturn]] void worker_child(uint64_t n, uint32_t incarnation, bool respawned, UniqueFd worker_end);
  void spawn_thread(uint64_t n, bool respawned, UniqueFd worker_end);
  void record_link(uint64_t n, std::optional<pid_t> pid, UniqueFd socket, VassalInstant now);
  void deadline_action(VassalWorkerLink& l, VassalInstant now, std::vector<uint64_t>& respawn);
  void drain(VassalWorkerLink& l, VassalInstant now, bool after_exit);
  void reap(VassalInstant now);
  void hang_up(VassalWorkerLink& l, VassalInstant now);
  // Reads the master without waiting; false when run must return.
  bool read_master(VassalInstant now);
  void check_main_worker(const VassalWorkerLink& l, VassalInstant now);
  std::optional<uint64_t> cgroup_memory() const;
  VassalWorkerLink& link(uint64_t n);

  std::map<uint64_t, VassalWorkerLink> links_;
  std::map<pid_t, uint64_t> pids_;
  uint64_t memory_recycle_limit_ = 0;
  VassalInstant next_memory_check_;
  bool close_received_ = false;
  bool master_closed_ = false;
  bool node_failed_ = false;
  bool termination_handled_ = false;
  // Tests (by task id) whose worker a signal the vassal did not send killed mid-test, and the
  // signal: the master sends such a test again, which then runs under a time-out, and whose
  // failure names the signal.
  std::map<uint64_t, std::string> killed_tests_;
  // Poll results of the pass: socket index → worker number.
  std::vector<uint64_t> polled_;
  // A process handle per forked worker: its exit wakes the pass (a worker's socket may close
  // before it can be reaped). Absent where the kernel gives none.
  std::map<pid_t, UniqueFd> exit_fds_;
};

// The vassal session over the records of `Types` (load plan, run settings, session report,
// coverage statistics).
template <class Types>
class Vassal final : public BasicTestSession<Types>, public VassalCore {
  using Base = BasicTestSession<Types>;

 public:
  using Init = BasicVassalInit<Types>;
  using Result = BasicCollectedTestsResult<Types>;
  using Msg = BasicCollectedTestsMsg<Types>;

  // What only the typed session knows how to do: write the program graph and the collection
  // statistics into a successful collection (`SessionVassalProcess::collected_graph`), log
  // the statistics of a failed one, print the master's final report.
  struct TypedSeams {
    std::function<void(Msg&)> fill_collected;
    std::function<void()> on_collect_errors;
    std::function<void(const typename Types::SessionReport&)> log_report;
  };

  // The master connection and its hello reply. Errors carry the texts of the hello exchange.
  static std::pair<std::unique_ptr<hub::ClientConn>, Init> connect(hub::ClientConnFactory& factory,
                                                                   uint64_t vassal_num,
                                                                   std::chrono::nanoseconds limit =
                                                                       std::chrono::seconds(60)) {
    auto hello = scheduler::SchedHelloData::create(fmt::format("vassal{}", vassal_num), scheduler::ClientType::Pytest);
    std::unique_ptr<hub::ClientConn> conn;
    try {
      conn = factory.connect_bg(hub::ClientKey::vassal(vassal_num), hello.encode(), hub::ThreadHandler{});
    } catch (const vorn::Error&) {
      throw vorn::Error::wrap("connecting vassal to master");
    }
    Init init = read_hello_reply(*conn, limit);
    return {std::move(conn), std::move(init)};
  }

  // The master's one reply to the hello, read within `limit`.
  static Init read_hello_reply(hub::ClientConn& conn, std::chrono::nanoseconds limit) {
    hub::ReadResult r = conn.read(limit);
    if (r.kind == hub::ReadResult::Kind::Timeout)
      throw vorn::Error(
          fmt::format("no vassal hello reply within {}, master uuid likely dead", format_duration_debug(limit)));
    if (r.kind == hub::ReadResult::Kind::Closed) throw vorn::Error("vassal connection closed before hello reply");
    if (r.messages.size() != 1)
      throw vorn::Error(fmt::format("expected one vassal hello reply, got {}", r.messages.size()));
    return decode_vassal_init<Types>(r.messages[0].span());
  }

  Vassal(std::shared_ptr<VassalProcess> process, std::shared_ptr<hub::ClientConnFactory> factory,
         std::unique_ptr<hub::ClientConn> master, std::shared_ptr<IForker> forker,
         std::shared_ptr<SessionHooks> session_hooks, Init init, bool is_local, TypedSeams typed = {})
      : VassalCore(std::move(process), std::move(factory), std::move(master), std::move(forker), init.worker_range,
                   init.already_closed, is_local),
        init_(std::move(init)),
        session_hooks_(std::move(session_hooks)),
        typed_(std::move(typed)) {}

  SessionType type() const override { return SessionType::Vassal; }
  void load() override { set_worker_hooks(session_hooks_->start_vassal()); }
  std::unique_ptr<Base> finish_load(std::unique_ptr<Base> self) override { return self; }
  typename Base::LoadPlan get_load_plan() override { return init_.load_plan; }
  WorkerRange get_worker_range() override { return init_.worker_range; }
  void set_load_config(LoadConfig) override {}
  void run() override { run_loop(); }
  const Init& init() const { return init_; }

  void finish_collect(Result result) override {
    vorn::check(worker_hooks_ != nullptr, "Worker hooks not set");
    if (result.ok()) {
      const uint64_t per_node = std::max<uint64_t>(settings_.workers_per_node, 1);
      for (uint64_t w = init_.worker_range.first; w < init_.worker_range.end; ++w) {
        if (w % per_node == 0) continue;
        try {
          worker_hooks_->seed_isolated_paths(w);
        } catch (const vorn::Error& e) {
          result = Result{CollectErrors{{fmt::format("seeding isolated paths: {:#}", e)}, {}}};
          break;
        }
      }
    }
    collect_ok_ = result.ok();
    if (const auto* err = std::get_if<CollectErrors>(&result.value))
      for (const auto& text : err->errors) log::error(kLogTarget, "Collection failed on this node: {}", text);
    if (!is_local_) return;
    if (auto* msg = std::get_if<Msg>(&result.value)) {
      // The master's tests are this collection's: with none, no node gets work.
      nothing_collected_ = msg->tests.empty();
      collected_tests_ = msg->tests.size();
      if (typed_.fill_collected) typed_.fill_collected(*msg);
      log::info(kLogTarget, "Vassal sent collected tests to master, n_tests={}", msg->tests.size());
    } else {
      const auto& err = std::get<CollectErrors>(result.value);
      if (typed_.on_collect_errors) typed_.on_collect_errors();
      log::info(kLogTarget, "Sending collect errors: {}, reports_len={}", err.errors.size(),
                err.collect_reports.size());
    }
    hub::client_send_msg(*master_, BasicVassal2SchedMsg<Types>(BasicCollectedTests<Types>{std::move(result)}), true);
  }

  int32_t get_exit_status(std::unique_ptr<Base> self, std::optional<CovExportRequest>) override {
    kill_remaining();
    process_->close_trace();
    const int status = honest_status();
    // `self` owns this object: nothing of it is used after the reset.
    std::shared_ptr<VassalProcess> process = process_;
    self.reset();
    if (status == 0) process->exit_process(0);
    return status;
  }

 protected:
  bool handle_master_message(std::span<const uint8_t> bytes) override {
    auto msg = decode_msg<BasicSched2VassalMsg<Types>>(bytes);
    const auto& close = std::get<BasicClose<Types>>(msg);
    log::info(kLogTarget, "Got vassal close request, closing all children");
    master_interrupted_ = static_cast<uint8_t>(close.report.result) == static_cast<uint8_t>(pgraph::SpanResult::Killed);
    if (!is_local_ && typed_.log_report) typed_.log_report(close.report);
    return true;
  }

 private:
  Init init_;
  std::shared_ptr<SessionHooks> session_hooks_;
  TypedSeams typed_;
};

}  // namespace vorn::run
