// The master's owner of parallel execution: one link per worker, the staged tasks, the
// subtask index, the job row and its counters, and the hub through which every client of
// the job is reached. Single-threaded: the master's scheduling thread makes every call.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "api/db/ch_client.h"
#include "db/job_status.h"
#include "env/env_config.h"
#include "env/role_config.h"
#include "graph_serde/mem/stable_alloc.h"
#include "hub/transport.h"
#include "scheduler/error.h"
#include "scheduler/job_report.h"
#include "scheduler/parallel.h"
#include "scheduler/planner.h"
#include "scheduler/proto.h"
#include "scheduler/sched_events.h"
#include "scheduler/sched_seams.h"
#include "scheduler/scheduler_args.h"
#include "scheduler/session_report.h"
#include "scheduler/status_saver.h"
#include "scheduler/task.h"
#include "scheduler/worker_link.h"

namespace vorn::scheduler {

class Scheduler {
 public:
  // Throws Error (Other "cannot create DB client for scheduler: …").
  static std::unique_ptr<Scheduler> create(SchedulerArgs args);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  ~Scheduler();

  // ---- set-up
  void add_worker(uint64_t worker, ClientType type);
  void stage_task(Task* task);
  void finish_init();

  // ---- planning entry points used by the poll and the links
  // Arms the planning deadline `rebalance_delay` ahead unless it is armed: a burst of events
  // gives one pass.
  void request_reconcile();
  // Time until the armed planning deadline (zero when due), none when none is armed: the
  // master's poll wakes no later than that.
  std::optional<nanoseconds> until_reconcile() const;
  void handle_work_request(uint64_t worker, uint64_t finished);
  // Registers the tasks and appends them to the worker's queues without planning.
  void add_worker_tasks(uint64_t worker, std::span<Task* const> tasks);
  void reconcile_vassal(uint64_t node);
  uint8_t refresh_vassal_state(uint64_t node);
  // Runs a planning pass when the deadline has passed.
  void check_reconcile(WorkPlanner& planner);
  // One planning pass: staged tasks onto the workers, queues of absent workers redistributed,
  // idle workers stealing, then every node sent what it should get.
  void reconcile(WorkPlanner& planner);
  // Plans the set over the ranges and queues what was planned; the rest stays in `set`.
  void plan_staged(WorkPlanner& planner, TaskQSet& set, RangesPlan ranges);
  // The thief takes over whole the unsent queues of the given classes of the worker with the
  // most planned time that never received any of them. Gives that worker's number.
  std::optional<uint64_t> take_longest_unsent_queues(uint64_t thief, std::span<const QueueId> classes);
  bool try_steal_queue(WorkPlanner& planner, uint64_t thief, QueueId cls);

  // ---- the run
  // Throws Error: Signaled, MsgBus, Other (an undecodable worker message), WorkersFailed.
  // Every event of the hub's batch is handled; an error met on the way is logged at once
  // and thrown now when nothing was gathered, else by the next call.
  std::vector<SchedulerEvent> poll(std::optional<nanoseconds> timeout, const HelloFn& on_hello);
  // Counts one result and appends its TaskFinished event. Results naming an unknown worker,
  // task or batch are logged and dropped, and their worker closed.
  void handle_finished(uint64_t worker, TaskFinishedMsg&& msg, std::vector<SchedulerEvent>& events);

  // Sends one message (its binary message encoding) to a client. Throws Error (Encoding,
  // MsgBus).
  template <class Msg>
  void send(const hub::ClientKey& key, const Msg& msg) {
    std::vector<uint8_t> bytes;
    try {
      bytes = encode_msg(msg);
    } catch (const vorn::Error& e) {
      throw Error::encoding(e);
    }
    send_bytes(key, std::move(bytes));
  }
  void send_bytes(const hub::ClientKey& key, std::vector<uint8_t> bytes);

  void close_worker(uint64_t worker);
  void close_workers();
  // A worker of the job that is never started (its vassal forks fewer): nothing is planned
  // for it. Only a link that never connected and holds no work goes; false otherwise.
  bool drop_absent_worker(uint64_t worker);
  // Throws Error (Signaled) once the process was asked to terminate.
  void check_signaled();
  // Once the run is ending, a signal received no longer stops a poll: the closing still has to
  // send the vassals their close and answer their ends of the connections.
  void stop_signal_checks() { signal_checks_ = false; }
  bool all_finished() const;
  void finish();
  void pre_fork();
  // In a forked child that keeps this scheduler but never serves: closes the inherited
  // listener and client sockets. Only descriptors go; the parent's sockets stay open and
  // nothing is written to them.
  void drop_hub_in_child() { hub_.reset(); }
  void shutdown();

  // ---- reporting (filled in by the run reports)
  void log_status(bool force);
  void log_progress(const db::Span& span, uint64_t worker, bool duplicate, const Task& task);
  // Refreshes the row's counters and writes it (not in the offline environment) on the
  // saver's thread; `wait`: until this row is written, at most the save limit.
  void save_status(bool wait = true);
  // The end-of-job summary of the records as they stand.
  SessionReport create_session_report() const;

  // ---- state (read by the planning and reporting code and by tests)
  SchedulerSettings settings;
  ParallelConfig parallel;
  env::EnvConfig env;
  std::map<uint64_t, WorkerLink> workers;  // in worker order; nodes never move
  std::array<std::vector<Task*>, 3> staged;
  db::JobStatus job;
  JobReport report;
  std::vector<std::string> load_errors;
  std::string job_url;
  std::optional<std::pair<TaskDef*, std::string>> first_failure;
  Mono start{};
  nanoseconds estimated_duration{0};
  Mono next_status_log{}, next_status_save{};
  std::optional<Mono> reconcile_deadline;
  // The longest a worker waited for its first batch, counted from its hello or, for one that
  // connected before the first planning pass, from that pass.
  nanoseconds first_work_wait{0};
  absl::flat_hash_map<TaskId, SubtaskRef> subtasks;
  absl::flat_hash_set<const TaskDef*> task_defs;
  // Subtasks registered and not finished yet (flagged in `subtasks`).
  size_t n_unfinished = 0;
  bool is_unfinished(const TaskId& id) const {
    auto it = subtasks.find(id);
    return it != subtasks.end() && it->second.unfinished;
  }
  std::set<uint64_t> work_requests;  // in worker order
  std::optional<Mono> init_done;      // when finish_init ran
  absl::flat_hash_map<hub::ClientKey, Uuid> clients;
  graph_serde::StableAllocRef alloc;
  size_t next_task_id = 0;
  uint64_t folded_ok = 0, folded_xfail = 0, folded_skipped = 0;
  Mono last_progress_line{};
  size_t unfinished_at_last_status = 0;

  hub::Hub& hub() { return *hub_; }
  SchedClock& clock() { return *clock_; }
  WorkerLink* find_link(uint64_t worker);
  WorkerLink& link(uint64_t worker);  // fatal for an unknown number
  // Whether the status is written to the database (off in the offline environment).
  bool save_to_db = true;

 private:
  Scheduler() = default;

  void worker_closed(uint64_t worker);
  // Subtasks whose worker went away kMaxDisconnects times while running them: each is counted
  // KILLED at the end of the poll instead of being sent again.
  void settle_given_up(std::vector<SchedulerEvent>& out);
  void handle_hello(hub::HelloMsg& hello, const HelloFn& on_hello, std::vector<SchedulerEvent>& out);
  struct DecodedMsg {
    std::optional<Worker2SchedMsg> msg;
    std::exception_ptr error;  // Other "reading worker2sched msg: …" when it did not decode
  };
  static DecodedMsg decode_worker_msg(const hub::Bytes& data);
  void handle_worker_message(uint64_t worker, DecodedMsg& decoded, std::vector<SchedulerEvent>& out);
  void handle_disconnect(const std::string& reason, const hub::ClientKey& key, std::vector<SchedulerEvent>& out);
  void register_tasks(uint64_t worker, std::span<Task* const> tasks);
  // Workers the job has (hellos may name others): only they get ranges, steal and are stolen
  // from. Logs an outsider once.
  bool in_job(uint64_t worker);
  // Whether work may be taken from this worker: any, with work stealing on; else only from
  // one that is gone, or that never came within the grace after set-up.
  bool may_take_from(const WorkerLink& v, Mono now) const;
  nanoseconds time_left_total(const WorkerLink& l, Mono now) const;
  absl::flat_hash_set<uint64_t> outsiders_logged_;
  // Logs, drops and closes the worker: data from a peer that names nothing we know.
  void drop_from_worker(uint64_t worker, std::string what);
  bool known_task(const TaskId& id) const;

  std::unique_ptr<hub::Hub> hub_;
  std::shared_ptr<SchedClock> clock_;
  SchedulerSeams seams_;
  std::optional<api::ChClientSync> db_;
  std::unique_ptr<StatusSaver> saver_;  // after db_: stopped before the client goes
  std::exception_ptr carried_error_;
  // A signal ended the run (check_signaled): saves wait briefly.
  bool signaled_ = false;
  bool signal_checks_ = true;
  std::vector<std::pair<uint64_t, TaskId>> given_up_;  // (worker, subtask) for settle_given_up
  std::vector<DecodedMsg> decoded_;  // scratch of poll, kept for its capacity
  static constexpr uint64_t kDirectLinks = 1 << 16;
  std::vector<WorkerLink*> by_number_;  // links of numbers below kDirectLinks, by number
};

}  // namespace vorn::scheduler
