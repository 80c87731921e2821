// What the scheduler plans and sends: the settings it works with, subtask definitions owned
// by the test model, tasks (one or more subtasks planned and sent together) and the entries
// of the scheduler's subtask index.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <absl/container/inlined_vector.h>

#include "base/time_fmt.h"
#include "pgraph/span_flags.h"
#include "scheduler/proto.h"

namespace vorn::scheduler {

using std::chrono::nanoseconds;
using SpanResult = pgraph::SpanResult;

struct SchedulerSettings {
  nanoseconds min_resolution = std::chrono::milliseconds(500);
  nanoseconds rerun_time_cap = std::chrono::seconds(10);
  nanoseconds status_log_interval = std::chrono::seconds(30);
  nanoseconds status_save_interval = std::chrono::seconds(10);
  nanoseconds status_save_limit = std::chrono::seconds(10);  // of one status save
  // How long a run a signal ended waits for its last status row: the user asked it to stop
  // now, and a slow database must not hold the exit (the row is still sent if it can be).
  nanoseconds signaled_save_wait = std::chrono::milliseconds(100);
  // ... and what it still sends to the services (the job's end, telemetry) gets this long in all.
  nanoseconds signaled_services_time = std::chrono::milliseconds(500);
  nanoseconds rebalance_delay = std::chrono::seconds(1);
  double rerun_time_share = 0.5;
  double rerun_failure_share = 0.1;
  uint32_t attempts_limit = 2;
  uint8_t worker_attempts = 2;
  bool work_stealing = true;
  // With work stealing off, the queues of a worker that never connected are still taken
  // over this long after the run's set-up, so its work is not stranded.
  nanoseconds stranded_grace = std::chrono::seconds(30);
  bool threaded_workers = false;  // for the other process roles; not read here
};

// After this many lost worker connections during one test it is counted KILLED, not resent.
inline constexpr uint32_t kMaxDisconnects = 3;

// The definition of one schedulable subtask (a test, or a group run as one unit). The test
// model owns it for the run; the scheduler holds its address and compares by identity.
// The counters change only on the scheduling thread.
struct TaskDef {
  nanoseconds fixture_time{0};
  nanoseconds own_time{0};
  std::string name;
  SelectResult select;
  uint64_t n_results = 0;
  nanoseconds elapsed_total{0};
  std::optional<std::string> error;
  uint32_t disconnects = 0;  // worker connections lost while running it
  bool single_attempt = false;
  QueueId queue = QueueId::Regular;
  SpanResult result = SpanResult::NotSet;

  // fixture_time + own_time; an overflow is fatal.
  nanoseconds max_expected_time() const;
  // An empty text keeps the earlier error.
  void update_error(std::string_view text);
};

struct Subtask {
  TaskDef* def;
  WorkerTask item;
};

// One unit of planning and sending. Lives in the run's arena; the scheduler holds its address.
struct Task {
  TaskDef* def = nullptr;
  absl::InlinedVector<Subtask, 1> subtasks;
  size_t finished = 0;
  nanoseconds planned{0};
  nanoseconds planned_end{0};
  double elapsed = 0;  // seconds, over the finished subtasks
  bool rescheduled = false;

  // Fatal "task {} has no subtasks" for an empty list.
  static Task create(TaskDef* def, absl::InlinedVector<Subtask, 1> subtasks);
  // Fatal "task {} has {} subtasks, expected one" unless there is exactly one.
  Subtask& get_single_subtask();
  // `planned` × the share of the run [first, first + count) of the subtasks: by expected
  // time, or by count when every expected time is zero. Fatal for an invalid duration.
  nanoseconds plan_share(size_t first, size_t count) const;
};

struct SubtaskRef {
  Task* task = nullptr;
  size_t index = 0;
  // Not finished yet: the scheduler's set of unfinished subtasks lives in its index, so a
  // result costs one look-up.
  bool unfinished = true;
};

// Adds durations; an overflow stops the process with `what`.
nanoseconds checked_add(nanoseconds a, nanoseconds b, std::string_view what);
// a − b; a negative result stops the process with `what`.
nanoseconds checked_sub(nanoseconds a, nanoseconds b, std::string_view what);

}  // namespace vorn::scheduler
