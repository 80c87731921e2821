// A small in-process graph of named tasks with dependencies, run over executors that start
// each task's work elsewhere (a thread per task in the extension module) and report back
// over a completion channel. A task on an axis runs once per label of the axis.
//
// Groups, axes, definitions and a run's tasks live in stable vectors, so they refer to each
// other by plain pointers and are told apart by address. Everything but the completion
// channel is used by the thread that builds and runs the graph only.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "graph_serde/mem/stable_alloc.h"
#include "graph_serde/mem/stable_vec.h"

namespace vorn::scheduler {

enum class DagErrorKind : uint8_t { InvalidName, DuplicateName, ForeignItem, Cycle, TaskFailed };

struct DagFailure {
  std::string path;
  std::string message;
  friend bool operator==(const DagFailure&, const DagFailure&) = default;
};

class DagError : public CodedError<DagErrorKind> {
 public:
  static DagError invalid_name(std::string_view name);
  static DagError duplicate_name(std::string_view name);
  // `item`: "group '{}'", "axis [..]" or "task '{}'".
  static DagError foreign_item(std::string item);
  static DagError cycle(std::vector<std::string> paths);
  static DagError task_failed(std::vector<DagFailure> failures);

  const std::vector<std::string>& cycle_paths() const { return paths_; }
  const std::vector<DagFailure>& failures() const { return failures_; }

 private:
  using CodedError::CodedError;
  std::vector<std::string> paths_;
  std::vector<DagFailure> failures_;
};

// ["a", "b\"c"]: each item quoted, with quotes, backslashes and control characters escaped.
std::string dag_list_notation(std::span<const std::string_view> items);

namespace dag_detail {
struct GroupBase {
  std::optional<std::pair<const GroupBase*, std::string_view>> parent;
  // The root this group's parent links end at.
  const GroupBase* root() const {
    const GroupBase* g = this;
    while (g->parent) g = g->parent->first;
    return g;
  }
  // Empty for the root, the name below the root, else "{parent}.{name}".
  std::string path() const {
    if (!parent) return {};
    std::string up = parent->first->path();
    return up.empty() ? std::string(parent->second) : up + "." + std::string(parent->second);
  }
};
}  // namespace dag_detail

struct Axis {
  std::vector<std::string_view> labels;  // interned in the Dag's arena
};

template <class P>
struct DagTaskDef;
template <class P>
struct DagTask;
template <class P>
class DagExecutor;

template <class P>
struct TaskGroup : dag_detail::GroupBase {
  std::map<std::string_view, TaskGroup*> children;
  std::map<std::string_view, DagTaskDef<P>*> tasks;
};

template <class P>
struct DagWork {
  DagExecutor<P>* executor;
  P payload;
};

template <class P>
struct DagTaskDef {
  std::string_view name;
  TaskGroup<P>* group;
  Axis* axis;                        // none: nullptr
  std::optional<DagWork<P>> work;    // none: a milestone
  std::vector<DagTaskDef*> deps;     // in order, without repeats
  size_t index = 0;                  // position among the Dag's definitions

  std::string path() const {
    std::string g = group->path();
    return g.empty() ? std::string(name) : g + "." + std::string(name);
  }
};

template <class P>
struct DagTask {
  std::string_view name;  // the definition's name, a label, or "_end"
  std::string_view path;
  const DagTaskDef<P>* def;
  const DagWork<P>* work;  // none: nullptr
  std::vector<DagTask*> deps;        // what it waits for
  std::vector<DagTask*> dependents;  // what waits for it
  size_t pending = 0;                // dependencies not finished yet
};

// A task of the current run, as a handle another thread may carry back.
template <class P>
struct DagTaskPtr {
  DagTask<P>* task = nullptr;
};

// The completion channel: unbounded, many senders, one receiver (the run).
template <class P>
class DagChannel {
 public:
  struct Message {
    DagTaskPtr<P> task;
    std::optional<std::string> failure;  // none: success
  };
  void send(Message m) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(m));
    }
    cv_.notify_one();
  }
  Message recv() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty(); });
    Message m = std::move(queue_.front());
    queue_.pop_front();
    return m;
  }
  // Senders other than the run's own.
  bool receiver_gone() const { return receiver_gone_.load(); }
  void close_receiver() { receiver_gone_.store(true); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> queue_;
  std::atomic<bool> receiver_gone_{false};
};

// A sending end of the completion channel; the executor sends exactly one message per
// started task. `send` is false when the run is gone.
template <class P>
class DagSender {
 public:
  explicit DagSender(std::shared_ptr<DagChannel<P>> ch) : ch_(std::move(ch)) {}
  bool send(DagTaskPtr<P> task, std::optional<std::string> failure) {
    if (ch_->receiver_gone()) return false;
    ch_->send({task, std::move(failure)});
    return true;
  }

 private:
  std::shared_ptr<DagChannel<P>> ch_;
};

template <class P>
class DagExecutor {
 public:
  virtual ~DagExecutor() = default;
  // Starts the task's work without waiting for it; later exactly one message for the task
  // goes to `done` (at once, with a failure text, when the work cannot be started).
  virtual void start_task(DagTask<P>& task, const P& payload, DagSender<P> done) = 0;
};

// Empty, with no '.', not starting with '_'.
void dag_validate_name(std::string_view name);

template <class P>
class Dag {
 public:
  Dag()
      : arena_(graph_serde::StableAlloc::create()), groups_(*arena_), axes_(*arena_), defs_(*arena_) {
    root_ = &groups_.emplace();
  }
  Dag(const Dag&) = delete;
  Dag& operator=(const Dag&) = delete;

  TaskGroup<P>& root() { return *root_; }
  Axis& add_axis() { return axes_.emplace(); }
  bool is_empty() const { return defs_.is_empty(); }

  void set_axis_labels(Axis& axis, std::span<const std::string> labels) {
    check_axis(axis);
    std::vector<std::string_view> out;
    for (const std::string& l : labels) {
      dag_validate_name(l);
      for (std::string_view seen : out)
        if (seen == l) throw DagError::duplicate_name(l);
      out.push_back(arena_->intern_str(l));
    }
    axis.labels = std::move(out);
  }

  DagTaskDef<P>& add_task(TaskGroup<P>& group, std::string_view name, Axis* axis,
                          std::optional<DagWork<P>> work) {
    if (group.root() != root_) throw DagError::foreign_item(fmt::format("group '{}'", group.path()));
    if (axis != nullptr) check_axis(*axis);
    dag_validate_name(name);
    if (group.children.contains(name) || group.tasks.contains(name)) throw DagError::duplicate_name(name);
    const std::string_view interned = arena_->intern_str(name);
    DagTaskDef<P>& def = defs_.emplace(DagTaskDef<P>{interned, &group, axis, std::move(work), {}, defs_.len()});
    group.tasks.emplace(interned, &def);
    return def;
  }

  void add_deps(DagTaskDef<P>& def, std::span<DagTaskDef<P>* const> deps) {
    for (DagTaskDef<P>* dep : deps) {
      if (def.group->root() != root_) throw DagError::foreign_item(fmt::format("task '{}'", def.path()));
      if (dep->group->root() != root_) throw DagError::foreign_item(fmt::format("task '{}'", dep->path()));
      if (std::find(def.deps.begin(), def.deps.end(), dep) == def.deps.end()) def.deps.push_back(dep);
    }
  }

  // Blocks until every started task reported. Throws DagError (Cycle before anything
  // starts, TaskFailed after every started task reported).
  void run();

 private:
  void check_axis(const Axis& axis) const {
    for (auto it = axes_.iter(); it != std::default_sentinel; ++it)
      if (&*it == &axis) return;
    throw DagError::foreign_item(fmt::format("axis {}", dag_list_notation(axis.labels)));
  }

  graph_serde::StableAllocRef arena_;
  graph_serde::StableVec<TaskGroup<P>> groups_;
  graph_serde::StableVec<Axis> axes_;
  graph_serde::StableVec<DagTaskDef<P>> defs_;
  TaskGroup<P>* root_ = nullptr;
};

template <class P>
void Dag<P>::run() {
  using Task = DagTask<P>;
  // The run's tasks and paths live in an arena of the run, dropped when it returns.
  graph_serde::StableAllocRef run_arena = graph_serde::StableAlloc::create();
  graph_serde::StableVec<Task> tasks = graph_serde::StableVec<Task>::with_capacity(*run_arena, defs_.len());
  // The tasks of definition i are tasks[first[i]] .. tasks[first[i + 1] - 1].
  std::vector<size_t> first;
  first.reserve(defs_.len() + 1);

  // 1. Instantiate: a task per definition, or start, one per label and end on an axis.
  for (auto it = defs_.iter(); it != std::default_sentinel; ++it) {
    const DagTaskDef<P>& def = *it;
    first.push_back(tasks.len());
    // Below the root group the path is the definition's (interned) name.
    const std::string_view p = def.group == root_ ? def.name : run_arena->intern_str(def.path());
    const DagWork<P>* work = def.work ? &*def.work : nullptr;
    if (def.axis == nullptr) {
      tasks.emplace(Task{def.name, p, &def, work, {}, {}, 0});
      continue;
    }
    tasks.emplace(Task{def.name, p, &def, nullptr, {}, {}, 0});
    for (std::string_view label : def.axis->labels)
      tasks.emplace(Task{label, run_arena->intern_str(fmt::format("{}.{}", p, label)), &def, work, {}, {}, 0});
    tasks.emplace(Task{"_end", run_arena->intern_str(fmt::format("{}._end", p)), &def, nullptr, {}, {}, 0});
  }
  first.push_back(tasks.len());
  auto task_of = [&](const DagTaskDef<P>& def, size_t i) { return tasks.get(first[def.index] + i); };
  auto count_of = [&](const DagTaskDef<P>& def) { return first[def.index + 1] - first[def.index]; };

  // 2. Wire.
  auto wait_for = [](Task* a, Task* b) {
    a->deps.push_back(b);
    b->dependents.push_back(a);
  };
  for (auto it = defs_.iter(); it != std::default_sentinel; ++it) {
    const DagTaskDef<P>& d = *it;
    const size_t mine = count_of(d);
    if (d.axis != nullptr) {
      const size_t n = mine - 2;
      for (size_t i = 1; i <= n; ++i) wait_for(task_of(d, i), task_of(d, 0));
      for (size_t i = 1; i <= n; ++i) wait_for(task_of(d, mine - 1), task_of(d, i));
      // Without labels the end still follows the start, so that what waits for this
      // definition also waits for its dependencies.
      if (n == 0) wait_for(task_of(d, 1), task_of(d, 0));
    }
    for (const DagTaskDef<P>* e : d.deps) {
      const size_t theirs = count_of(*e);
      if (d.axis != nullptr && d.axis == e->axis) {
        const size_t n = std::min(mine, theirs) - 2;
        for (size_t i = 1; i <= n; ++i) wait_for(task_of(d, i), task_of(*e, i));
      } else {
        wait_for(task_of(d, 0), task_of(*e, theirs - 1));
      }
    }
  }

  // 3. Cycles, before anything starts.
  {
    std::vector<Task*> stack;
    for (auto it = tasks.iter(); it != std::default_sentinel; ++it) {
      it->pending = it->deps.size();
      if (it->deps.empty()) stack.push_back(&*it);
    }
    size_t visited = 0;
    while (!stack.empty()) {
      Task* t = stack.back();
      stack.pop_back();
      ++visited;
      for (Task* d : t->dependents)
        if (--d->pending == 0) stack.push_back(d);
    }
    if (visited < tasks.len()) {
      std::vector<std::string> paths;
      for (auto it = tasks.iter(); it != std::default_sentinel; ++it)
        if (it->pending > 0) paths.emplace_back(it->path);
      throw DagError::cycle(std::move(paths));
    }
  }

  // 4. Execute.
  auto channel = std::make_shared<DagChannel<P>>();
  struct CloseOnExit {
    DagChannel<P>& ch;
    ~CloseOnExit() { ch.close_receiver(); }
  } close_on_exit{*channel};
  std::vector<Task*> ready;
  for (auto it = tasks.iter(); it != std::default_sentinel; ++it) {
    it->pending = it->deps.size();
    if (it->deps.empty()) ready.push_back(&*it);
  }
  std::vector<Task*> finished;
  std::vector<DagFailure> failures;
  size_t running = 0;
  for (;;) {
    while (!finished.empty()) {
      Task* done = finished.back();
      finished.pop_back();
      // Each link appears once in `deps` and once in `dependents`, so counting down per
      // dependents entry releases a task when its last dependency finished.
      for (Task* dep : done->dependents)
        if (--dep->pending == 0) ready.push_back(dep);
    }
    if (failures.empty()) {
      std::vector<Task*> now = std::move(ready);
      ready.clear();
      for (Task* t : now) {
        if (t->work == nullptr) {
          finished.push_back(t);
          continue;
        }
        ++running;
        t->work->executor->start_task(*t, t->work->payload, DagSender<P>(channel));
      }
      if (!finished.empty()) continue;
    }
    if (running == 0) {
      if (failures.empty()) return;
      throw DagError::task_failed(std::move(failures));
    }
    auto msg = channel->recv();
    --running;
    if (msg.failure) {
      failures.push_back({std::string(msg.task.task->path), std::move(*msg.failure)});
    } else {
      finished.push_back(msg.task.task);
    }
  }
}

}  // namespace vorn::scheduler

template <class P>
struct fmt::formatter<vorn::scheduler::DagTaskDef<P>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vorn::scheduler::DagTaskDef<P>& d, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", d.path());
  }
};
template <class P>
struct fmt::formatter<vorn::scheduler::TaskGroup<P>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vorn::scheduler::TaskGroup<P>& g, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", g.path());
  }
};
