// A scheduler on a ScriptedHub and a virtual clock, with tasks in plain containers (the test
// model's arena stands behind them in a run).
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env/role_config.h"
#include "scheduler/scheduler.h"
#include "scheduler/testing/scripted_hub.h"

namespace vorn::scheduler::testing {

using namespace std::chrono_literals;

inline TaskFinishedMsg result(TaskId id, SpanResult r, uint64_t elapsed_ns = 1'000'000'000, std::string error = "",
                              bool request_work = false) {
  TaskFinishedMsg m;
  m.task_id = id;
  m.span.type = "test";
  m.span.result = static_cast<uint8_t>(r);
  m.span.elapsed = elapsed_ns;
  m.span.error = std::move(error);
  m.request_work = request_work;
  return m;
}

struct SchedFixture {
  explicit SchedFixture(uint64_t nodes = 1, uint64_t per_node = 2, SchedulerArgs args = {}) {
    args.parallel.node_count = nodes;
    args.parallel.workers_per_node = per_node;
    auto h = std::make_unique<ScriptedHub>(clock);
    hub = h.get();
    args.hub = std::move(h);
    args.db = offline_db();
    args.clock = clock;
    if (args.env.web_addr.empty()) args.env.web_addr = "http://web.example//";
    s = Scheduler::create(std::move(args));
    for (uint64_t w = 0; w < nodes * per_node; ++w) s->add_worker(w, ClientType::Pytest);
  }

  TaskDef* def(std::string name, nanoseconds own = 1s, uint8_t n_baselines = 0, bool selected = false) {
    TaskDef& d = defs.emplace_back();
    d.name = std::move(name);
    d.own_time = own;
    d.select.n_baselines = n_baselines;
    d.select.selected = selected;
    return &d;
  }
  // A task of one subtask per definition, with task ids from the running number.
  Task* task(std::vector<TaskDef*> ds, nanoseconds planned = 1s, uint32_t attempt = 1) {
    absl::InlinedVector<Subtask, 1> subs;
    for (TaskDef* d : ds) {
      WorkerTask wt;
      wt.kind = WorkerTaskKind::Test;
      wt.name = d->name;
      wt.task_id = TaskId{s->next_task_id++, std::nullopt};
      wt.attempt = attempt;
      wt.max_attempts = 2;
      subs.push_back(Subtask{d, std::move(wt)});
    }
    Task& t = tasks.emplace_back(Task::create(ds.front(), std::move(subs)));
    t.planned = planned;
    return &t;
  }
  TaskId id(const Task* t, size_t i = 0) const { return t->subtasks[i].item.task_id; }

  std::vector<SchedulerEvent> poll(std::vector<hub::PollEvent> batch) {
    hub->push(std::move(batch));
    return s->poll(0ns, reply);
  }
  // Worker w connects and asks for work; its node gets what it has queued.
  void connect(uint64_t w) {
    poll({worker_hello(w, process_uuid(w)), worker_message(w, w2s::RequestWork{0})});
    s->reconcile_vassal(w / s->parallel.workers_per_node);
  }
  // The assigned items of the last AssignWork sent to w.
  std::vector<TaskId> last_batch(uint64_t w) const {
    std::vector<TaskId> ids;
    for (const auto& m : hub->to_worker(w))
      if (const auto* a = std::get_if<s2w::AssignWork>(&m)) {
        ids.clear();
        for (const auto& t : a->tasks) ids.push_back(t.task_id);
      }
    return ids;
  }

  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  ScriptedHub* hub = nullptr;
  std::unique_ptr<Scheduler> s;
  std::deque<TaskDef> defs;
  std::deque<Task> tasks;
  HelloFn reply = [](const hub::ClientKey&, std::span<const uint8_t>) { return std::vector<uint8_t>{0xff}; };  // decodes as no worker message
};

template <class E>
std::vector<const E*> events_of(const std::vector<SchedulerEvent>& evs) {
  std::vector<const E*> out;
  for (const auto& e : evs)
    if (const auto* p = std::get_if<E>(&e)) out.push_back(p);
  return out;
}

inline bool has_line(const std::vector<std::string>& lines, std::string_view text) {
  for (const auto& l : lines)
    if (l == text) return true;
  return false;
}

// The crash handler's answers, as a test sets them.
class FakeTermination final : public TerminationCheck {
 public:
  bool check_is_terminated() const override { return terminated; }
  std::optional<int> received_signal() const override { return signal; }
  std::optional<std::string> received_signal_name() const override { return name; }
  bool terminated = false;
  std::optional<int> signal;
  std::optional<std::string> name;
};

}  // namespace vorn::scheduler::testing
