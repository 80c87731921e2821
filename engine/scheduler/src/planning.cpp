// The scheduler's planning passes and work stealing.
#include <algorithm>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "scheduler/scheduler.h"

namespace vorn::scheduler {
namespace {

double seconds_of(nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// An empty range counts as 0. The comparison keeps the unsigned subtraction from wrapping when end
// lies below start.
size_t range_len(const WorkerRange& r) { return r.end > r.start ? r.end - r.start : 0; }

std::string class_list(std::span<const QueueId> classes) {
  std::string out = "[";
  for (size_t i = 0; i < classes.size(); ++i) {
    if (i > 0) out += ", ";
    out += queue_id_name(classes[i]);
  }
  return out + "]";
}

}  // namespace

// ---- the victim's side of a steal

WorkerLink::StealPlan WorkerLink::plan_stealing(QueueId qid, WorkPlanner& planner, const SchedulerSettings& settings,
                                                bool log, Mono now) {
  // Splits one queue's tasks that have not started between two pretend workers, 0 for the victim
  // and 1 for the thief, without touching the queue. The thief starts at time 0 and the victim
  // only when its running task ends, so that remaining time counts against the victim's share.
  // try_steal_queue uses the result as a trial, and steal repeats it for the real cut.
  const WorkerQueue& q = queue(qid);
  const bool active = active_on(qid);
  // A running task sits at pos and must stay with its worker, so with pos 3 and a task running the
  // split covers items 4 onward.
  const size_t start = q.pos + (active ? 1 : 0);
  StealPlan sp;
  if (start < q.items.size()) sp.items.assign(q.items.begin() + static_cast<ptrdiff_t>(start), q.items.end());
  sp.cur_left = active ? current_task_left(now) : nanoseconds(0);
  sp.plan.ranges = {WorkerRange{0, 0, 0, sp.cur_left, sp.cur_left}, WorkerRange{0, 0, 1, nanoseconds(0), nanoseconds(0)}};
  planner.split(sp.plan, sp.items, settings.min_resolution, log);
  return sp;
}

// Moves part of this worker's queue to the thief: the tail if this worker is running a task of the
// class, otherwise the head. The caller must make sure that tasks which have not started remain,
// as try_steal_queue does, and that the thief is another worker, because the span handed to
// append_planned points into this queue.
void WorkerLink::steal(WorkerLink& thief, QueueId qid, hub::Hub& hub, WorkPlanner& planner,
                       const SchedulerSettings& settings, Mono now) {
  WorkerQueue& q = queue(qid);
  const StealPlan sp = plan_stealing(qid, planner, settings, true, now);
  const WorkerRange& r0 = sp.plan.ranges[0];
  const WorkerRange& r1 = sp.plan.ranges[1];
  const auto cls = queue_id_name(qid);
  if (active_on(qid)) {
    // If the split left the thief nothing, the victim's range is taken instead, so the steal still
    // moves tasks.
    const size_t n = range_len(r1) > 0 ? range_len(r1) : range_len(r0);
    log::info(kLogTarget,
              "Worker #{} stealing tail from active worker #{} {}: {}/{} items, victim_current_left={:.1f}s "
              "range={}:{}:{} thief_end={:.1f}s victim_end={:.1f}s",
              thief.worker, worker, cls, n, sp.items.size(), seconds_of(sp.cur_left), r0.start, r0.end, r1.end,
              seconds_of(r1.end_time), seconds_of(r0.end_time));
    // Counting from the end needs no correction for pos or the running task. With 10 items, pos 3,
    // a task running and a split of 0:4:6, n is 2 and from is 8, so items 8 and 9 move.
    const size_t from = q.items.size() - n;
    std::span<Task* const> moved(q.items.data() + from, n);
    append_planned(thief.queue(qid), moved);
    uint64_t sent_items = 0;
    // The moved tasks that were already sent are the first ones of the tail: with from 8 and
    // sent_pos 9, that is one task. Only their unfinished subtasks go into the count for the
    // worker, while every moved subtask is entered in stolen.
    const size_t sent = q.sent_pos > from ? q.sent_pos - from : 0;
    for (size_t i = 0; i < n; ++i) {
      Task* t = moved[i];
      for (const Subtask& s : t->subtasks) stolen[s.item.task_id] = t;
      if (i < sent) sent_items += t->subtasks.size() - std::min(t->finished, t->subtasks.size());
    }
    // The cut has to come after the hand-over and the loop above, since moved is a view into
    // q.items. sent_pos then falls back to from if it lay beyond it.
    q.items.resize(from);
    q.sent_pos -= sent;
    if (qid == QueueId::NodeMutex && sent > 0) steal_pending = true;
    std::vector<uint8_t> bytes;
    try {
      bytes = encode_msg(Sched2WorkerMsg(s2w::StealWork{sent_items}));
    } catch (const vorn::Error&) {
      fatal("Failed to serialize StealWork message");
    }
    try {
      send(hub, std::move(bytes));
    } catch (const hub::Error& e) {
      // The tasks already belong to the thief here, so a failed send is not rolled back. The
      // victim is marked disconnected instead, whether or not closing its connection works.
      log::error(kLogTarget, "Worker #{} send failed during steal, forcing disconnect: {}", worker, e);
      if (process) {
        try {
          hub.close_client(key, *process);
        } catch (const hub::Error&) {
        }
      }
      state = WorkerState::Disconnected;
    }
    return;
  }
  log::info(kLogTarget,
            "Worker #{} stealing head from worker #{} {}: {}/{} items, time_left={:.1f}s range={}:{}:{} cur_pos={} "
            "sent_pos={} state={}",
            thief.worker, worker, cls, range_len(r0), sp.items.size(), seconds_of(time_left_for_q(qid, now)), r0.start,
            r0.end, r1.end, q.pos, q.sent_pos, worker_state_name(state));
  size_t n = range_len(r0);
  // An idle victim has no running task, so both ranges start at time 0 and the planner may fill
  // only the second. That range then also begins at the queue's head, so its length can be used
  // directly.
  if (n == 0) {
    log::info(kLogTarget,
              "Worker #{} stealing from head zero items, stealing all instead, range1={}:{} range2={}:{} "
              "worker0_start={} worker1_start={}",
              thief.worker, r0.start, r0.end, r1.start, r1.end, seconds_of(r0.start_time), seconds_of(r1.start_time));
    n = range_len(r1);
  }
  n = std::min(n, q.items.size() - q.pos);
  const auto first = q.items.begin() + static_cast<ptrdiff_t>(q.pos);
  append_planned(thief.queue(qid), std::span<Task* const>(&*first, n));
  q.items.erase(first, first + static_cast<ptrdiff_t>(n));
  // Items before pos stay, so pos itself is unchanged. With pos 2 and n 3, a sent_pos of 4 lay
  // inside the removed piece and becomes 2, while a sent_pos of 7 shifts down to 4.
  q.sent_pos = q.sent_pos < q.pos + n ? q.pos : q.sent_pos - n;
}

// ---- the scheduler's passes

bool Scheduler::in_job(uint64_t worker) {
  // Worker numbers count from 0, so 2 nodes of 4 workers accept 0 to 7. A number beyond that is
  // remembered in outsiders_logged_, which limits the warning to one per worker.
  if (worker < parallel.node_count * parallel.workers_per_node) return true;
  if (outsiders_logged_.insert(worker).second)
    log::warn(kLogTarget, "Worker #{} is beyond the job's {} workers and gets no work", worker,
              parallel.node_count * parallel.workers_per_node);
  return false;
}

bool Scheduler::may_take_from(const WorkerLink& v, Mono now) const {
  // With stealing off, a disconnected or failed worker can be taken from at once, but one that has
  // not connected only after stranded_grace has passed since init_done. Until init_done is set,
  // that grace does not begin.
  if (settings.work_stealing) return true;
  if (v.state == WorkerState::Disconnected || v.state == WorkerState::Failed) return true;
  return v.state == WorkerState::NotConnected && init_done && now >= *init_done + settings.stranded_grace;
}

nanoseconds Scheduler::time_left_total(const WorkerLink& l, Mono now) const {
  nanoseconds sum{0};
  for (const WorkerQueue& q : l.queues)
    sum = checked_add(sum, l.time_left_for_q(q.cls, now), "duration overflow in time left");
  return sum;
}

void Scheduler::check_reconcile(WorkPlanner& planner) {
  // The deadline is cleared before the pass rather than after it, so a new one set during the pass
  // is kept.
  if (!reconcile_deadline || clock_->now() < *reconcile_deadline) return;
  reconcile_deadline.reset();
  reconcile(planner);
}

void Scheduler::plan_staged(WorkPlanner& planner, TaskQSet& set, RangesPlan ranges) {
  // Plans the set over the given ranges and registers each range's tasks with its worker. On
  // return the set holds just the tasks that found no place, which the callers move back into
  // staged.
  SchedulePlan plan = planner.build_plan(parallel, settings.min_resolution, set, std::move(ranges), true);
  plan.log();
  size_t n_planned = 0;
  subtasks.reserve(subtasks.size() + set.len());
  std::vector<Task*> run;
  for (size_t i = 0; i < plan.ranges.size(); ++i) {
    run.clear();
    // The concatenation keeps the class order NodeMutex, MainOnly, Regular within each worker's
    // run.
    for (const auto& l : plan.queues[i].lists) run.insert(run.end(), l.begin(), l.end());
    if (run.empty()) continue;
    n_planned += run.size();
    register_tasks(plan.ranges[i].worker, run);
  }
  // If the counts match, everything was placed and the lists can simply be emptied. Otherwise the
  // planned tasks are collected by pointer and erased, which leaves the rest in their old order.
  if (n_planned == set.len()) {
    for (auto& l : set.lists) l.clear();
  } else {
    absl::flat_hash_set<const Task*> planned;
    for (const TaskQSet& q : plan.queues)
      for (const auto& l : q.lists) planned.insert(l.begin(), l.end());
    for (auto& l : set.lists) std::erase_if(l, [&](const Task* t) { return planned.contains(t); });
  }
  if (!set.is_empty()) log::info(kLogTarget, "{} staged tasks were not planned and stay staged", set.len());
}

void Scheduler::reconcile(WorkPlanner& planner) {
  // One pass over all work: plan staged tasks, swap whole unsent queues towards waiting workers,
  // serve the remaining requests by stealing, then reconcile each node. Planning goes first so
  // that the later steps see the newly registered tasks.
  const Mono now = clock_->now();
  const uint64_t wpn = parallel.workers_per_node;
  const uint64_t nodes = parallel.node_count;
  std::vector<Task*>& staged_nm = staged[static_cast<size_t>(QueueId::NodeMutex)];

  if (!staged_nm.empty()) {
    // Exclusive tasks go only to main workers, numbers v * wpn, and each range starts when that
    // worker's present queues are due to end. With no eligible main worker the tasks stay staged.
    RangesPlan ranges;
    for (uint64_t v = 0; v < nodes; ++v)
      if (const WorkerLink* m = find_link(v * wpn); m != nullptr && m->node_state != 2)
        ranges.add_worker(v * wpn, time_left_total(*m, now));
    if (!ranges.ranges.empty()) {
      log::info(kLogTarget, "Scheduling {} staged exclusive tasks", staged_nm.size());
      TaskQSet set;
      set.of(QueueId::NodeMutex) = std::move(staged_nm);
      plan_staged(planner, set, std::move(ranges));
      staged_nm = std::move(set.of(QueueId::NodeMutex));
    }
  }

  // Other staged work waits while some main worker still has an exclusive task that has not
  // started. One that is already running does not hold it back, hence the extra 1 added to pos.
  bool exclusive_left = false;
  for (uint64_t v = 0; v < nodes && !exclusive_left; ++v)
    if (const WorkerLink* m = find_link(v * wpn)) {
      const WorkerQueue& nm = m->queue(QueueId::NodeMutex);
      exclusive_left = nm.pos + (m->active_on(QueueId::NodeMutex) ? 1 : 0) < nm.items.size();
    }
  const size_t n_staged = staged[0].size() + staged[1].size() + staged[2].size();
  if (staged_nm.empty() && !exclusive_left && n_staged > 0) {
    log::info(kLogTarget, "Scheduling {} staged tasks, the exclusive ones are exhausted", n_staged);
    RangesPlan ranges;
    for (const auto& [w, l] : workers) {
      if (!in_job(w)) continue;
      nanoseconds start = time_left_total(l, now);
      // A worker other than the main one cannot begin until its node's exclusive work is over, so
      // the main worker's NodeMutex time is added to its own. With 20 s of its own and 30 s there,
      // its range starts at 50 s.
      if (w % wpn != 0)
        if (const WorkerLink* m = find_link(w - w % wpn))
          start = checked_add(start, m->time_left_for_q(QueueId::NodeMutex, now), "duration overflow in start");
      ranges.add_worker(w, start);
    }
    if (!ranges.ranges.empty()) {
      TaskQSet set;
      set.lists = std::move(staged);
      plan_staged(planner, set, std::move(ranges));
      staged = std::move(set.lists);
    }
  }

  // With work stealing off only gone or absent workers are taken from (may_take_from).
  for (uint64_t v = 0; v < nodes; ++v) refresh_vassal_state(v);
  static constexpr QueueId kExclusive[] = {QueueId::NodeMutex};
  static constexpr QueueId kShared[] = {QueueId::MainOnly, QueueId::Regular};
  for (uint64_t v = 0; v < nodes; ++v) {
    const uint64_t main = v * wpn;
    WorkerLink* m = find_link(main);
    if (m == nullptr) continue;
    if (m->node_state != 2)
      if (auto from = take_longest_unsent_queues(main, kExclusive)) {
        refresh_vassal_state(v);
        refresh_vassal_state(*from / wpn);
      }
    if (m->node_state != 1)
      for (uint64_t w = main; w < main + wpn; ++w)
        if (find_link(w) != nullptr) take_longest_unsent_queues(w, kShared);
  }

  // Requests are copied into lists by priority: main workers with node_state other than 2, the
  // other main workers, then the remaining workers. The copy is needed because the loop below
  // erases from work_requests and try_steal_queue may insert into it. Workers that already have
  // something to send are left out.
  std::array<std::vector<uint64_t>, 3> lists;  // A, B, C
  for (uint64_t w : work_requests) {
    const WorkerLink* l = find_link(w);
    if (l == nullptr || l->sendable() || !in_job(w)) continue;
    if (w % wpn == 0)
      lists[l->node_state != 2 ? 0 : 1].push_back(w);
    else if (l->node_state != 1)
      lists[2].push_back(w);
  }
  for (const auto& list : lists) {
    for (uint64_t w : list) {
      work_requests.erase(w);
      bool got = false;
      if (w % wpn == 0 && link(w).node_state != 2)
        got = try_steal_queue(planner, w, QueueId::NodeMutex) || try_steal_queue(planner, w, QueueId::MainOnly);
      if (!got) got = try_steal_queue(planner, w, QueueId::Regular);
      // After one failure the rest of this list is not tried. Those workers were not erased yet,
      // and the failed one was put back by try_steal_queue, so their requests stay open for a
      // later pass.
      if (!got) break;
    }
  }

  for (uint64_t v = 0; v < nodes; ++v) reconcile_vassal(v);

  // Without stealing, an absent worker's queues move only after the grace: come back then.
  if (!settings.work_stealing && !work_requests.empty() && init_done && now < *init_done + settings.stranded_grace)
    for (const auto& [_, l] : workers)
      if (l.state == WorkerState::NotConnected && l.unfinished_items() > 0) {
        request_reconcile();
        break;
      }
}

std::optional<uint64_t> Scheduler::take_longest_unsent_queues(uint64_t thief, std::span<const QueueId> classes) {
  // Swaps the thief's queues of the given classes with those of the worker that has the most time
  // left in them, and returns that worker, or nothing if no swap was made. Only queues with
  // sent_pos 0 on both sides qualify, so no worker has been sent any of the tasks that change
  // hands.
  if (!in_job(thief)) return std::nullopt;
  const Mono now = clock_->now();
  const uint64_t wpn = parallel.workers_per_node;
  WorkerLink& t = link(thief);
  if (t.state != WorkerState::RequestedWork) return std::nullopt;
  auto left_over = [&](const WorkerLink& l) {
    nanoseconds sum{0};
    for (QueueId c : classes) sum = checked_add(sum, l.time_left_for_q(c, now), "duration overflow in time left");
    return sum;
  };
  auto unsent = [&](const WorkerLink& l) {
    return std::all_of(classes.begin(), classes.end(), [&](QueueId c) { return l.queue(c).sent_pos == 0; });
  };
  auto no_exclusive = [&](const WorkerLink& l) {
    return std::all_of(classes.begin(), classes.end(),
                       [&](QueueId c) { return c == QueueId::Regular || l.queue(c).items.empty(); });
  };
  if (!unsent(t)) return std::nullopt;
  const bool has_nm = std::find(classes.begin(), classes.end(), QueueId::NodeMutex) != classes.end();
  // The thief is its own first candidate, so another worker must have strictly more time left to
  // win. Giving up 10 s of work for 10 s elsewhere is not a swap.
  uint64_t best = thief;
  nanoseconds best_left = left_over(t);
  for (const auto& [w, v] : workers) {
    if (w >= parallel.node_count * wpn) continue;
    const bool candidate =
        v.state == WorkerState::NotConnected || (v.connected() && v.node_state == 1 && !has_nm);
    if (!candidate || !may_take_from(v, now) || !unsent(v) || !no_exclusive(v)) continue;
    // The swap works both ways: a worker that is not a main one would receive the thief's tasks,
    // so the thief must have none in the exclusive or main-only classes being swapped.
    if (w % wpn != 0 && !no_exclusive(t)) continue;
    const nanoseconds left = left_over(v);
    if (left > best_left) {
      best = w;
      best_left = left;
    }
  }
  if (best == thief) return std::nullopt;
  log::info(kLogTarget, "Worker #{} takes the {} queues planned for worker #{}, {:.1f}s of work", thief,
            class_list(classes), best, seconds_of(best_left));
  WorkerLink& v = link(best);
  // Whole queues change places, positions included, so the thief's smaller load goes to the other
  // worker and no task is dropped.
  for (QueueId c : classes) std::swap(t.queue(c), v.queue(c));
  return best;
}

bool Scheduler::try_steal_queue(WorkPlanner& planner, uint64_t thief, QueueId cls) {
  // Looks for the victim with the most time left in this class whose split is worth making, and
  // steals from it. The counters record why the others were passed over and serve only the debug
  // line at the end.
  const Mono now = clock_->now();
  const uint64_t wpn = parallel.workers_per_node;
  WorkerLink& t = link(thief);
  uint64_t unsynced = 0, will_send = 0, empty = 0, bad_split = 0, minimal_work = 0;
  WorkerLink* best = nullptr;
  nanoseconds best_left{0};
  for (auto& [w, v] : workers) {
    if (w == thief || w >= parallel.node_count * wpn) continue;
    if (cls != QueueId::Regular && w % wpn != 0) continue;
    if (!may_take_from(v, now)) continue;
    // The two state checks pass over a worker in WorkSent, and one whose own request is about to
    // be answered from this very class.
    if (v.state == WorkerState::WorkSent) {
      ++unsynced;
      continue;
    }
    if (v.state == WorkerState::RequestedWork && v.sendable() == cls) {
      ++will_send;
      continue;
    }
    const WorkerQueue& q = v.queue(cls);
    const bool active = v.active_on(cls);
    if (q.pos + (active ? 1 : 0) >= q.items.size()) {
      ++empty;
      continue;
    }
    const nanoseconds left = v.time_left_for_q(cls, now);
    if (active && left < settings.min_resolution) {
      log::debug(kLogTarget, "cannot steal from worker #{} {}: time_left={:.3f}s < min_resolution={:.1f}s", w,
                 queue_id_name(cls), seconds_of(left), seconds_of(settings.min_resolution));
      ++minimal_work;
      continue;
    }
    // Only a longer queue than the best so far gets a trial split. A victim rejected below does
    // not raise best_left, so a shorter queue can still be chosen.
    if (left <= best_left) continue;
    const WorkerLink::StealPlan sp = v.plan_stealing(cls, planner, settings, false, now);
    // The saving is how much earlier the work ends once shared. With 60 s left and a split ending
    // at 35 s it is 25 s, which a rebalance_delay of 30 s rejects. Victims not running a task of
    // this class skip that test.
    const nanoseconds saving = left - sp.plan.max_end;
    if (active && settings.rebalance_delay > saving) {
      log::debug(kLogTarget,
                 "cannot steal from worker #{} {} state={}: split saves={:.1f}s less than rebalance_delay={:.1f}s: "
                 "n_assigned={} tests_left={} max_time={:.3f}s candidate_left={:.3f}s",
                 w, queue_id_name(cls), worker_state_name(v.state), seconds_of(saving), seconds_of(settings.rebalance_delay),
                 sp.plan.assigned, q.items.size() - q.pos, seconds_of(sp.plan.max_end), seconds_of(left));
      ++bad_split;
      continue;
    }
    best = &v;
    best_left = left;
  }
  if (best != nullptr) {
    // The split is computed again inside steal, this time as the real plan, with the same now as
    // the trial.
    best->steal(t, cls, *hub_, planner, settings, now);
    return true;
  }
  if (cls == QueueId::Regular) {
    log::debug(kLogTarget,
               "Worker #{} cannot steal work from {} others, unsynced={} will_send={} empty={} bad_split={} "
               "minimal_work={}, tasks_left={}",
               thief, workers.size() - 1, unsynced, will_send, empty, bad_split, minimal_work, n_unfinished);
    // Regular is the last class a thief tries, so only its failure restores the request that
    // reconcile erased.
    work_requests.insert(thief);
  }
  return false;
}

}  // namespace vorn::scheduler
