/*
 * Keeps one worker's queues in step with what it has been sent and what it reports. Tasks are
 * appended with cumulative planned ends, send_queue picks a queue and ships its unsent tail, and
 * start or finish reports are matched against the item at the queue's `pos`. Each queue has two
 * cursors: `sent_pos` moves when a batch goes out, while `pos` is only read here. The time-left
 * estimates combine the planned ends with the state and start time of the running subtask.
 */
#include "scheduler/worker_link.h"

#include <cmath>

#include <fmt/format.h>

#include "base/error.h"
#include "base/fmt_util.h"
#include "base/log.h"
#include "scheduler/parallel.h"

namespace vorn::scheduler {

std::string_view worker_state_name(WorkerState s) {
  switch (s) {
    case WorkerState::NotConnected: return "NotConnected";
    case WorkerState::PendingWorkRequest: return "PendingWorkRequest";
    case WorkerState::RequestedWork: return "RequestedWork";
    case WorkerState::WorkSent: return "WorkSent";
    case WorkerState::Active: return "Active";
    case WorkerState::Disconnected: return "Disconnected";
    case WorkerState::Failed: return "Failed";
  }
  return "?";
}

// Planned ends are running totals, so the time between two items is a subtraction. After a last
// end of 10 s, tasks planned at 3 s and 4 s get ends of 13 s and 17 s. Finished items still in the
// vector count towards the base.
void append_planned(WorkerQueue& q, std::span<Task* const> tasks) {
  nanoseconds end = q.items.empty() ? nanoseconds(0) : q.items.back()->planned_end;
  for (Task* t : tasks) {
    end = checked_add(end, t->planned, "duration overflow in planned ends");
    t->planned_end = end;
    q.items.push_back(t);
  }
}

WorkerLink WorkerLink::create(uint64_t worker, Mono now, ClientType client_type) {
  WorkerLink l;
  // queue() indexes the array by the QueueId value, so each slot's `cls` has to equal its index.
  for (uint8_t i = 0; i < 3; ++i) l.queues[i].cls = static_cast<QueueId>(i);
  l.connected_at = l.current_started_at = l.last_finished_at = now;
  l.key = hub::ClientKey::worker(worker);
  l.worker = worker;
  l.client_type = client_type;
  return l;
}

bool WorkerLink::connected() const {
  return state == WorkerState::PendingWorkRequest || state == WorkerState::RequestedWork ||
         state == WorkerState::WorkSent || state == WorkerState::Active;
}

bool WorkerLink::active_on(QueueId q) const {
  return (state == WorkerState::WorkSent || state == WorkerState::Active) && current == q;
}

// The search starts at the current class and wraps: from class 2 it tries 2, 0, 1. It tests `pos`,
// not `sent_pos`, so a queue that was fully sent but is still unfinished remains chosen and keeps
// the worker from being given another class.
std::optional<QueueId> WorkerLink::chosen_queue() const {
  const auto c = static_cast<uint8_t>(current);
  for (uint8_t step : {0, 1, 2}) {
    const auto q = static_cast<QueueId>((c + step) % 3);
    if (queue(q).pos < queue(q).items.size()) return q;
  }
  return std::nullopt;
}

std::optional<QueueId> WorkerLink::sendable() const {
  const auto q = chosen_queue();
  if (!q) return std::nullopt;
  // WorkSent and Active are accepted too, so items appended to the chosen queue can go out while
  // the worker is still busy with it.
  if (state != WorkerState::RequestedWork && state != WorkerState::WorkSent && state != WorkerState::Active)
    return std::nullopt;
  // With node_state 1 only NodeMutex work may go out; other queues wait even if they hold unsent
  // items.
  if (*q != QueueId::NodeMutex && node_state == 1) return std::nullopt;
  if (queue(*q).sent_pos >= queue(*q).items.size()) return std::nullopt;
  return q;
}

void WorkerLink::send_queue(hub::Hub& hub) {
  const auto q = sendable();
  if (!q) return;
  current = *q;
  WorkerQueue& wq = queue(*q);
  s2w::AssignWork msg{*q, {}};
  for (size_t i = wq.sent_pos; i < wq.items.size(); ++i) {
    const Task& t = *wq.items[i];
    // A partly finished task (a reconnect, or a steal that moved it whole) goes out with the
    // subtasks it has left: the finished ones would run again as duplicates.
    for (size_t s = t.finished; s < t.subtasks.size(); ++s) msg.tasks.push_back(t.subtasks[s].item);
  }
  // Counted before the send is tried, so a failed attempt uses up a batch number too.
  ++batch;
  log::info(kLogTarget, "Sending tasks to worker #{}: n={} q={} batch=#{} first={}", worker, msg.tasks.size(),
            queue_id_name(*q), batch, msg.tasks.empty() ? std::string_view() : msg.tasks.front().name);
  std::vector<uint8_t> bytes;
  try {
    bytes = encode_msg(Sched2WorkerMsg(std::move(msg)));
  } catch (const vorn::Error&) {
    fatal("Failed to serialize AssignWork message");
  }
  if (!process) {
    log::error(kLogTarget, "Worker #{} has no process to send to, marking disconnected", worker);
    state = WorkerState::Disconnected;
    return;
  }
  try {
    hub.send(key, *process, std::move(bytes));
  } catch (const hub::Error& e) {
    log::error(kLogTarget, "Worker #{} send failed, marking disconnected: {}", worker, e);
    // Closing is best effort: the link becomes Disconnected whether or not the hub can close the
    // client.
    try {
      hub.close_client(key, *process);
    } catch (const hub::Error&) {
    }
    state = WorkerState::Disconnected;
    return;
  }
  // Only reached after a successful send. On the failure paths `sent_pos` stays put, so the same
  // items still count as unsent.
  state = WorkerState::WorkSent;
  wq.sent_pos = wq.items.size();
}

// Unlike send_queue, failures propagate to the caller and the link's state is left alone.
void WorkerLink::send(hub::Hub& hub, std::vector<uint8_t> bytes) {
  if (!process) throw hub::Error::io(IoErrorKind::NotConnected, fmt::format("worker #{} has no process", worker));
  hub.send(key, *process, std::move(bytes));
}

// Null covers two cases: an item listed in `stolen`, which a worker may still report and which is
// logged at debug level, and an id that is not expected at all, logged as an error. Neither
// touches the queue.
Task* WorkerLink::get_current_match(const TaskId& id, MatchPhase phase) {
  const std::string_view phase_text = phase == MatchPhase::Start ? "test start" : "test finish";
  const WorkerQueue& q = current_queue();
  Task* item = q.current();
  std::optional<TaskId> expected;
  if (item != nullptr && item->finished < item->subtasks.size()) {
    expected = item->subtasks[item->finished].item.task_id;
    if (*expected == id) return item;
  }
  if (auto it = stolen.find(id); it != stolen.end()) {
    // Counted at the finish only, so an item reported at both start and finish adds one.
    if (phase == MatchPhase::Finish) ++stolen_found;
    log::debug(kLogTarget, "Worker #{} stolen item found during {}: #{} {}", worker, phase_text, id,
               it->second->def->name);
    return nullptr;
  }
  log::error(kLogTarget, "Worker #{} unexpected item during {}: expected {} != actual {} left={}", worker, phase_text,
             expected ? fmt::format("Some({})", expected->debug()) : std::string("None"), id, q.left());
  return nullptr;
}

Task* WorkerLink::handle_started(const TaskId& id, Mono now) {
  Task* t = get_current_match(id, MatchPhase::Start);
  // A start that does not match leaves the state and the start time as they were, so the estimate
  // for the current item is not disturbed.
  if (t != nullptr) {
    state = WorkerState::Active;
    current_started_at = now;
  }
  return t;
}

nanoseconds WorkerLink::current_task_left(Mono now) const {
  if (state != WorkerState::WorkSent && state != WorkerState::Active) return nanoseconds(0);
  const Task* t = queue(current).current();
  if (t == nullptr) return nanoseconds(0);
  // No start has been matched for this batch yet, so current_started_at may belong to earlier
  // work; the whole planned time is taken instead.
  if (state == WorkerState::WorkSent) return t->planned;
  const nanoseconds e = now - current_started_at;
  const size_t f = std::min(t->finished, t->subtasks.size());
  // `s` is the plan share of the running subtask and `r` that of the subtasks after it. With a
  // share of 4 s, 1 s elapsed and 6 s planned for the rest, the result is 3 + 6 = 9 s.
  const nanoseconds s = f < t->subtasks.size() ? t->plan_share(f, 1) : nanoseconds(0);
  const nanoseconds r = f + 1 < t->subtasks.size() ? t->plan_share(f + 1, t->subtasks.size() - f - 1) : nanoseconds(0);
  return checked_add(s > e ? s - e : e - s, r, "duration overflow in current_task_left");
}

nanoseconds WorkerLink::time_left_for_q(QueueId qid, Mono now) const {
  const WorkerQueue& q = queue(qid);
  if (q.pos >= q.items.size()) return nanoseconds(0);
  const Task& first = *q.items[q.pos];
  const Task& last = *q.items.back();
  // For the queue being worked on, the first item's planned time is replaced by the live estimate.
  // With ends of 13 s and 17 s and 2 s left on the first item, that gives (17 - 13) + 2 = 6 s.
  if (active_on(qid)) {
    return checked_add(checked_sub(last.planned_end, first.planned_end, "negative time left"), current_task_left(now),
                       "duration overflow in time_left_for_q");
  }
  // An idle queue counts its first item in full by going back to that item's planned start: ends
  // of 13 s and 17 s with a first item of 3 s give 17 - (13 - 3) = 7 s.
  return checked_sub(last.planned_end, checked_sub(first.planned_end, first.planned, "negative time left"),
                     "negative time left");
}

size_t WorkerLink::unfinished_items() const {
  // Counts tasks, not subtasks: a partly finished task still adds one.
  size_t n = 0;
  for (const auto& q : queues) n += q.left();
  return n;
}

}  // namespace vorn::scheduler
