/*
 * Divides ordered task lists among workers so that the latest finish is as early as the search
 * tolerance allows. WorkPlanner::build_plan calls split for each class of tasks in turn, carrying
 * every worker's end time into the next class as its start time. BisectPlanner::split searches for
 * the smallest workable time limit, and try_assign tests one limit by filling the workers in order
 * with contiguous runs of tasks. Trial passes only rewrite the ranges; the last pass can also
 * store the planned times in the tasks. The time cache is valid only inside one split.
 */
#include "scheduler/planner.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/error.h"
#include "base/fmt_util.h"
#include "base/log.h"
#include "scheduler/parallel.h"

namespace vorn::scheduler {
namespace {

double secs(nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// The duration a committed plan recorded in the task.
nanoseconds first_planned(std::span<Task* const> tasks, size_t at) {
  return at < tasks.size() ? tasks[at]->planned : nanoseconds(0);
}

// End times include start times, so `total` is a sum of finish moments and not of work: ranges
// ending at 3 s and 5 s give a maximum of 5 s and a total of 8 s.
void finish_totals(std::span<const WorkerRange> ranges, nanoseconds& max_end, nanoseconds& total) {
  max_end = nanoseconds(0);
  total = nanoseconds(0);
  for (const WorkerRange& r : ranges) {
    max_end = std::max(max_end, r.end_time);
    total = checked_add(total, r.end_time, "duration overflow in plan total");
  }
}

}  // namespace

// An empty range ends when it starts, so a worker that gets no tasks still reports a correct end
// time.
void RangesPlan::add_worker(uint64_t worker, nanoseconds start_time) {
  ranges.push_back(WorkerRange{0, 0, worker, start_time, start_time});
}

void RangesPlan::set_workers(uint64_t n) {
  for (uint64_t w = 0; w < n; ++w) ranges.push_back(WorkerRange{0, 0, w, nanoseconds(0), nanoseconds(0)});
}

void RangesPlan::log(std::span<Task* const> tasks, size_t n_tasks, bool verbose) const {
  for (const WorkerRange& r : ranges) {
    // Guards the unsigned subtraction: an inverted range counts as empty.
    const size_t n = r.end > r.start ? r.end - r.start : 0;
    if (n == 0 && !verbose) continue;
    const bool has_first = r.start < tasks.size() && n > 0;
    log::debug(kLogTarget, "Worker #{}: n={} t={:.3f}s t1={:.3f}s {}:{} start_time={:.3f}s first={}", r.worker, n,
               secs(r.end_time), secs(first_planned(tasks, r.start)), r.start, r.end, secs(r.start_time),
               has_first ? std::string_view(tasks[r.start]->def->name) : std::string_view("-"));
  }
  log::info(kLogTarget, "Split n={} assigned to {}/{} workers max={:.3f}s took {}", n_tasks, assigned, ranges.size(),
            secs(max_end), format_duration_debug(took));
}

// `queues` runs parallel to `ranges`, one entry per worker, so both are read with the same index.
void SchedulePlan::log() const {
  size_t n_tasks = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const TaskQSet& q = queues[i];
    n_tasks += q.len();
    if (q.is_empty()) continue;
    const Task* first = nullptr;
    for (const auto& l : q.lists)
      if (first == nullptr && !l.empty()) first = l.front();
    log::debug(kLogTarget, "Worker #{}: n={} t={:.3f}s t1={:.3f}s start_time={:.3f}s first={}", ranges[i].worker,
               q.len(), secs(ranges[i].end_time), secs(first->planned), secs(ranges[i].start_time), first->def->name);
  }
  log::info(kLogTarget, "Split n={} assigned to {}/{} workers max={:.3f}s took {}", n_tasks, assigned, ranges.size(),
            secs(max_end), format_duration_debug(took));
}

// Plans in two stages: node-mutex and main-only tasks go to the first worker of each node, then
// regular tasks go to all workers around that load. `workers` supplies the worker numbers and
// start times.
SchedulePlan WorkPlanner::build_plan(const ParallelConfig& config, nanoseconds resolution, const TaskQSet& set,
                                     RangesPlan workers, bool commit) {
  const uint64_t wpn = config.workers_per_node;
  if (wpn == 0) fatal("build_plan with zero workers per node");
  for (const WorkerRange& r : workers.ranges)
    if (r.worker / wpn >= config.node_count)
      fatal(fmt::format("build_plan: worker #{} is beyond node count {}", r.worker, config.node_count));
  // Appends pointers only; the queues refer to the same Task objects as `set`.
  auto copy_range = [](const std::vector<Task*>& from, const WorkerRange& r, std::vector<Task*>& to) {
    to.insert(to.end(), from.begin() + static_cast<ptrdiff_t>(r.start), from.begin() + static_cast<ptrdiff_t>(r.end));
  };

  RangesPlan p;
  std::vector<TaskQSet> queues;
  for (const WorkerRange& r : workers.ranges)
    if (r.worker % wpn == 0) {
      p.add_worker(r.worker, r.start_time);
      queues.emplace_back();
    }
  // The moment each node's mutex tasks end; it stays 0 for a node without any.
  std::vector<nanoseconds> node_starts(config.node_count, nanoseconds(0));
  // The order matters: main-only tasks are placed after the mutex tasks, so they do not hold back
  // the node's other workers.
  for (QueueId cls : {QueueId::NodeMutex, QueueId::MainOnly}) {
    const std::vector<Task*>& list = set.of(cls);
    if (list.empty() || p.ranges.empty()) continue;
    split(p, list, resolution, commit);
    for (size_t i = 0; i < p.ranges.size(); ++i) {
      WorkerRange& r = p.ranges[i];
      copy_range(list, r, queues[i].of(cls));
      // The next class starts where this one ended. If a main worker has 4 s of mutex tasks and
      // then 3 s of main-only tasks, it is free for regular tasks at 7 s, while its node's other
      // workers are free at 4 s.
      r.start_time = r.end_time;
      if (cls == QueueId::NodeMutex && r.end > r.start) node_starts[r.worker / wpn] = r.end_time;
    }
  }

  // Rebuilds the ranges in the order of `workers`, putting the loaded main workers back among the
  // others. `p` itself is kept, so the time spent in the earlier splits stays in `took`.
  std::vector<WorkerRange> mains = std::move(p.ranges);
  std::vector<TaskQSet> main_queues = std::move(queues);
  p.ranges.clear();
  queues.clear();
  size_t next_main = 0;
  for (const WorkerRange& r : workers.ranges) {
    if (r.worker % wpn == 0) {
      p.ranges.push_back(mains[next_main]);
      queues.push_back(std::move(main_queues[next_main]));
      ++next_main;
    } else {
      // A worker's own later start time still holds when the mutex tasks end before it.
      p.add_worker(r.worker, std::max(r.start_time, node_starts[r.worker / wpn]));
      queues.emplace_back();
    }
  }
  if (p.ranges.empty()) fatal("build_plan without worker ranges");
  const std::vector<Task*>& regular = set.of(QueueId::Regular);
  if (!regular.empty()) {
    split(p, regular, resolution, commit);
    for (size_t i = 0; i < p.ranges.size(); ++i) copy_range(regular, p.ranges[i], queues[i].of(QueueId::Regular));
  }

  SchedulePlan out;
  out.took = p.took;
  for (size_t i = 0; i < p.ranges.size(); ++i) {
    // Until here start and end index the list that was split last. The finished plan has a queue
    // per worker, so each range now covers its whole queue from 0.
    p.ranges[i].start = 0;
    p.ranges[i].end = queues[i].len();
    out.assigned += queues[i].is_empty() ? 0 : 1;
  }
  finish_totals(p.ranges, out.max_end, out.total);
  out.ranges = std::move(p.ranges);
  out.queues = std::move(queues);
  return out;
}

// try_assign calls this when a range begins after the task's `earliest` index, where the fast time
// no longer applies.
nanoseconds BisectPlanner::slow_time(size_t, size_t) { fatal("start-dependent plan times without slow_time"); }

// Greedy test of one limit: each worker takes tasks until the next would end after `limit`, then
// the next worker goes on. With tasks of 3, 2 and 4 s, two workers starting at 0 and a limit of 5
// s, the ranges are 0:2 ending at 5 s and 2:3 ending at 4 s. Returns false when the last worker is
// full, with the plan partly rewritten.
bool BisectPlanner::try_assign(RangesPlan& plan, std::span<Task* const> tasks, nanoseconds limit, bool commit) {
  if (plan.ranges.empty()) fatal("try_assign without worker ranges");
  // Precomputed times are used only if they belong to this very list, matched by address and
  // length.
  const bool cached = times_of_ != nullptr && times_of_ == tasks.data() && times_.size() == tasks.size();
  const bool by_start = !cached && start_times_.of == tasks.data() && start_times_.fast.size() == tasks.size() &&
                        start_times_.earliest.size() == tasks.size();
  size_t assigned = 0;
  plan.assigned = 0;
  new_worker();
  size_t i = 0;
  nanoseconds t = plan.ranges[0].start_time;
  size_t first = 0;
  if (tasks.empty()) {
    plan.ranges[0].start = plan.ranges[0].end = 0;
    plan.ranges[0].end_time = t;
    plan.assigned = 1;
    return true;
  }
  for (size_t k = 0; k < tasks.size();) {
    nanoseconds p;
    // Cached times come first, then times that depend on where the range begins, and plan_time
    // when neither is prepared.
    if (cached)
      p = times_[k];
    else if (by_start)
      p = first <= start_times_.earliest[k] ? start_times_.fast[k] : slow_time(k, first);
    else
      p = plan_time(*tasks[k]);
    const nanoseconds end = checked_add(t, p, "duration overflow in try_assign");
    if (end <= limit) {
      if (commit) {
        tasks[k]->planned = p;
        log::trace(kLogTarget, "Task #{}.{} t={:.3f}s end_t={:.3f}s {}", i, k - first, secs(p), secs(end),
                   tasks[k]->def->name);
      }
      t = end;
      ++k;
      continue;
    }
    // No worker is left for task k, so the limit is too tight.
    if (i + 1 == plan.ranges.size()) return false;
    if (commit) log::trace(kLogTarget, "[{:.3f}s] Splitting at {}.{} t={:.3f}s", secs(t), i, k - first, secs(p));
    // Must run before task k is timed again: k does not advance on a split, so the loop computes
    // its time afresh for the new range.
    new_worker();
    WorkerRange& r = plan.ranges[i];
    r.start = first;
    r.end = k;
    r.end_time = t;
    // A worker whose start time leaves no room for the task gets an empty range and is not
    // counted.
    if (k > first) plan.assigned = ++assigned;
    ++i;
    t = plan.ranges[i].start_time;
    first = k;
  }
  // The last task always lands in this range, so it is never empty. Ranges after it are not
  // touched.
  WorkerRange& r = plan.ranges[i];
  r.start = first;
  r.end = tasks.size();
  r.end_time = t;
  plan.assigned = ++assigned;
  return true;
}

void BisectPlanner::split(RangesPlan& plan, std::span<Task* const> tasks, nanoseconds resolution, bool commit) {
  if (plan.ranges.empty()) fatal("split without worker ranges");
  nanoseconds max_start{0};
  for (const WorkerRange& r : plan.ranges) max_start = std::max(max_start, r.start_time);
  nanoseconds longest{0};
  // The upper bound is all expected time on one worker that starts last; the lower bound is the
  // longest single task.
  nanoseconds total = max_start;
  const bool fixed = fixed_plan_times();
  times_.clear();
  for (const Task* t : tasks) {
    const nanoseconds e = t->def->max_expected_time();
    longest = std::max(longest, e);
    total = checked_add(total, e, "duration overflow in split");
    if (fixed) times_.push_back(plan_time(*t));
  }
  // Marks the cache as belonging to this list for the passes below. It is cleared before
  // returning, since a later list could reuse the same address.
  times_of_ = fixed ? tasks.data() : nullptr;
  const auto began = std::chrono::steady_clock::now();
  // The tolerance is a thousandth of the upper bound, capped by `resolution`: 20 s in total with a
  // resolution of 100 ms gives 20 ms.
  const nanoseconds tolerance = std::min(total / 1000, resolution);
  nanoseconds lo = longest;
  nanoseconds hi = total;
  size_t iterations = 0;
  // The midpoint rounds down: with a zero tolerance the interval can stop shrinking at one
  // nanosecond, so the search ends at the bound with the feasible upper end.
  while (hi - lo > tolerance && iterations < 101) {
    // For tasks of 3, 2 and 4 s on two workers the search starts with 4 to 9 s. Limits of 6.5 and
    // 5.25 s work, 4.625 s does not, and `hi` closes in on 5 s.
    const nanoseconds mid = lo + (hi - lo) / 2;
    if (try_assign(plan, tasks, mid, false))
      hi = mid;
    else
      lo = mid;
    ++iterations;
  }
  // The last trial may have been a failed one or used more workers than the final pass will, and
  // try_assign does not clear ranges it never reaches.
  for (WorkerRange& r : plan.ranges) {
    r.start = r.end = 0;
    r.end_time = r.start_time;
  }
  // Uses `hi`, the smallest limit found to work, or the untested upper bound if no trial
  // succeeded. Only this pass may write `planned`.
  if (!try_assign(plan, tasks, hi, commit)) {
    plan.log(tasks, tasks.size(), true);
    for (const Task* t : tasks)
      log::info(kLogTarget, "task {}: expected={},{} fixture_times={}", t->def->name,
                format_duration_debug(t->def->own_time), format_duration_debug(t->def->fixture_time),
                fixture_text(*t));
    log::error(kLogTarget,
               "Failed to split work. max_start_time={} total_max={} longest_task={} resolution={} iters={}",
               secs(max_start), secs(total), secs(longest), secs(tolerance), iterations);
  }
  times_of_ = nullptr;
  // Added to and not assigned, because build_plan runs several splits on one plan.
  plan.took = checked_add(plan.took, std::chrono::steady_clock::now() - began, "duration overflow in took");
  finish_totals(plan.ranges, plan.max_end, plan.total);
}

}  // namespace vorn::scheduler
