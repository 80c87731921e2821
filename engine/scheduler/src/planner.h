// Work plans: tasks grouped by queue class, spread over worker ranges with start times by a
// planner's `split`. `build_plan` runs the split once per class so node-mutex work runs
// first and alone on each node's main worker, main-only work next, and regular work fills
// every worker after that.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "scheduler/parallel.h"
#include "scheduler/task.h"

namespace vorn::scheduler {

struct TaskQSet {
  std::array<std::vector<Task*>, 3> lists;  // NodeMutex, MainOnly, Regular

  std::vector<Task*>& of(QueueId q) { return lists[static_cast<size_t>(q)]; }
  const std::vector<Task*>& of(QueueId q) const { return lists[static_cast<size_t>(q)]; }
  void push(Task* t) { of(t->def->queue).push_back(t); }
  size_t len() const { return lists[0].size() + lists[1].size() + lists[2].size(); }
  bool is_empty() const { return len() == 0; }
};

struct WorkerRange {
  size_t start = 0;
  size_t end = 0;
  uint64_t worker = 0;
  nanoseconds start_time{0};
  nanoseconds end_time{0};
};

struct RangesPlan {
  std::vector<WorkerRange> ranges;
  nanoseconds max_end{0};
  nanoseconds total{0};
  nanoseconds took{0};
  size_t assigned = 0;

  void add_worker(uint64_t worker, nanoseconds start_time);
  void set_workers(uint64_t n);
  void log(std::span<Task* const> tasks, size_t n_tasks, bool verbose) const;
};

// The plan's ranges and totals with, per range, the tasks of that worker by class.
struct SchedulePlan : RangesPlan {
  std::vector<TaskQSet> queues;  // one per range

  void log() const;
};

class WorkPlanner {
 public:
  virtual ~WorkPlanner() = default;
  // Plans `tasks`, in order, over the plan's ranges: sets each range's positions and end
  // time and the plan's totals. `commit`: this is the real plan.
  virtual void split(RangesPlan& plan, std::span<Task* const> tasks, nanoseconds resolution, bool commit) = 0;
  // Fatal for a range whose node is not below the config's node count.
  SchedulePlan build_plan(const ParallelConfig& config, nanoseconds resolution, const TaskQSet& set,
                          RangesPlan workers, bool commit);
};

// Packs tasks greedily in order under a makespan limit found by bisection.
class BisectPlanner : public WorkPlanner {
 public:
  void split(RangesPlan& plan, std::span<Task* const> tasks, nanoseconds resolution, bool commit) override;
  // One greedy packing under `limit`; true when every task was placed.
  bool try_assign(RangesPlan& plan, std::span<Task* const> tasks, nanoseconds limit, bool commit);

 protected:
  // The time a task adds to the worker it is packed on; a planner that counts shared set-up
  // once per worker overrides it together with `new_worker`.
  virtual nanoseconds plan_time(const Task& t) { return t.def->max_expected_time(); }
  // Packing moved to the next worker (or started).
  virtual void new_worker() {}
  // Extra text of the "task {}: expected=…" line of a failed split.
  virtual std::string fixture_text(const Task&) { return ""; }
  // Whether a task's plan time is the same on every worker (then a split computes it once
  // per task rather than once per search step).
  virtual bool fixed_plan_times() const { return true; }

  // Plan times that depend only on where the worker's range starts (shared set-up paid once
  // per worker): task k takes `fast[k]` when the range's first task is at or before
  // `earliest[k]`, else `slow_time(k, first)`. A planner fills them for the task list `of`
  // before `split`; each search step then reads arrays instead of calling `plan_time`.
  struct StartTimes {
    const Task* const* of = nullptr;
    std::vector<nanoseconds> fast;
    std::vector<uint32_t> earliest;
  };
  StartTimes start_times_;
  virtual nanoseconds slow_time(size_t k, size_t first);

 private:
  std::vector<nanoseconds> times_;  // the plan times of the split in progress, when fixed
  const Task* const* times_of_ = nullptr;
};

}  // namespace vorn::scheduler
