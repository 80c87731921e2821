// The scheduler's record of one worker: where it stands, its three queues with how far each
// was sent and how far the worker got, and the counters of the status log.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/uuid.h"
#include "hub/transport.h"
#include "scheduler/client.h"
#include "scheduler/planner.h"
#include "scheduler/task.h"

namespace vorn::scheduler {

using Mono = std::chrono::steady_clock::time_point;

enum class WorkerState : uint8_t {
  NotConnected = 0,
  PendingWorkRequest = 1,
  RequestedWork = 2,
  WorkSent = 3,
  Active = 4,
  Disconnected = 5,
  Failed = 6,
};
std::string_view worker_state_name(WorkerState s);

// Appends tasks to a queue, their planned ends continuing from its last item.
struct WorkerQueue;
void append_planned(WorkerQueue& q, std::span<Task* const> tasks);

struct WorkerQueue {
  std::vector<Task*> items;
  size_t sent_pos = 0;
  size_t pos = 0;
  QueueId cls = QueueId::NodeMutex;  // "class"

  // The item at `pos`, if any.
  Task* current() const { return pos < items.size() ? items[pos] : nullptr; }
  size_t left() const { return items.size() - pos; }
};

// Whether a match is for a start or a finish (the log line names it).
enum class MatchPhase : uint8_t { Start, Finish };

class WorkerLink {
 public:
  static WorkerLink create(uint64_t worker, Mono now, ClientType client_type);

  std::array<WorkerQueue, 3> queues;
  Mono connected_at{};
  Mono current_started_at{};
  Mono last_finished_at{};
  hub::ClientKey key;
  absl::flat_hash_map<TaskId, Task*> stolen;
  uint64_t worker = 0;
  uint64_t stolen_found = 0;
  uint64_t batch = 0;
  uint64_t reconnects = 0;
  double drift = 0;
  std::optional<Uuid> process;
  bool steal_pending = false;
  ClientType client_type = ClientType::Pytest;
  QueueId current = QueueId::NodeMutex;
  uint8_t node_state = 0;
  WorkerState state = WorkerState::NotConnected;

  WorkerQueue& queue(QueueId q) { return queues[static_cast<size_t>(q)]; }
  const WorkerQueue& queue(QueueId q) const { return queues[static_cast<size_t>(q)]; }
  WorkerQueue& current_queue() { return queue(current); }

  // States PendingWorkRequest to Active.
  bool connected() const;
  // WorkSent or Active, with `q` the current queue.
  bool active_on(QueueId q) const;

  // The queue a batch would come from: the first of the current class, the one after it and
  // the one before it (cyclic) with unfinished items.
  std::optional<QueueId> chosen_queue() const;
  // The chosen queue when it has unsent items that may go out now.
  std::optional<QueueId> sendable() const;

  // Sends the next batch when there is one: from each unsent task the subtasks it has not
  // finished yet. A failed send or a missing process leaves the link Disconnected.
  void send_queue(hub::Hub& hub);
  // Sends through the hub to this worker's process. Throws hub::Error (NotConnected
  // "worker #{} has no process" without one).
  void send(hub::Hub& hub, std::vector<uint8_t> bytes);

  // The current item when its next unfinished subtask is `id`; else logs and gives null.
  Task* get_current_match(const TaskId& id, MatchPhase phase);
  // A matching start makes the link Active.
  Task* handle_started(const TaskId& id, Mono now);

  nanoseconds time_left_for_q(QueueId q, Mono now) const;
  nanoseconds current_task_left(Mono now) const;
  // Items from `pos` on, over the three queues.
  size_t unfinished_items() const;

  // The victim's side of a steal from queue `q`: the items that may move (all after the
  // running one) split in two ranges, the victim's first (starting after its current item)
  // and the thief's.
  struct StealPlan {
    RangesPlan plan;
    std::vector<Task*> items;
    nanoseconds cur_left{0};
  };
  StealPlan plan_stealing(QueueId q, WorkPlanner& planner, const SchedulerSettings& settings, bool log, Mono now);
  // Moves part of queue `q` to the thief: the tail when this worker runs `q` (it is told to
  // drop them), else the head.
  void steal(WorkerLink& thief, QueueId q, hub::Hub& hub, WorkPlanner& planner, const SchedulerSettings& settings,
             Mono now);
};

}  // namespace vorn::scheduler
