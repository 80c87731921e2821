/*
 * Plays a set of tests on virtual time and measures how long they take and how many messages and
 * steals that costs. For the planned schedule, PlannedSim stages the scenario on a real Scheduler
 * and WorkerSim acts as its workers: their actions wait in an EventQueue, their messages gather
 * into hub batches, and what the scheduler sends is read from the ScriptedHub's record and
 * delivered one latency later. The two other schedules run in AnchorSim, which hands out one
 * master list itself. Tasks can be generated from a seed or loaded from two duration files.
 */
#include "scheduler/testing/sim.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <queue>
#include <random>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <nlohmann/json.hpp>
#include <zstd.h>

#include "base/error.h"
#include "scheduler/planner.h"
#include "scheduler/scheduler.h"
#include "scheduler/testing/scripted_hub.h"

namespace vorn::scheduler::testing::sim {
namespace {

using namespace std::chrono_literals;

// Actions at virtual times, in time order and then in the order they were scheduled.
class EventQueue {
 public:
  void at(Mono t, std::function<void()> fn) { q_.push(Ev{t, seq_++, std::move(fn)}); }
  bool empty() const { return q_.empty(); }
  Mono next() const { return q_.top().t; }
  // Runs every action due at `t` (actions may schedule more at `t`).
  void run_due(Mono t) {
    while (!q_.empty() && q_.top().t <= t) {
      // top() gives a const reference, hence the cast. Moving out fn leaves t and seq alone, which
      // are all the heap compares, and the pop comes before the call because the action may push
      // into the queue.
      auto fn = std::move(const_cast<Ev&>(q_.top()).fn);
      q_.pop();
      fn();
    }
  }

 private:
  struct Ev {
    Mono t;
    uint64_t seq;
    std::function<void()> fn;
    // With std::greater the earliest time is on top, and the lower seq wins a tie. Actions set for
    // the same instant therefore run in the order they were added, which keeps a hello ahead of
    // the worker's first message.
    bool operator>(const Ev& o) const { return t != o.t ? t > o.t : seq > o.seq; }
  };
  std::priority_queue<Ev, std::vector<Ev>, std::greater<>> q_;
  uint64_t seq_ = 0;
};

// ---- simulated workers around a real scheduler

class WorkerSim {
 public:
  WorkerSim(Scheduler& s, ScriptedHub& hub, VirtualClock& clock, SimSession& session,
            const std::map<uint64_t, Fault>& faults, nanoseconds latency)
      : s_(s), hub_(hub), clock_(clock), session_(session), faults_(faults), latency_(latency) {
    t0_ = clock_.now();
    n_workers_ = s.parallel.node_count * s.parallel.workers_per_node;
    workers_.resize(n_workers_);
  }

  // Each round jumps the clock to the next event or the scheduler's reconcile deadline, whichever
  // is earlier, runs what is due, polls if messages arrived, lets the session react and then
  // schedules the delivery of what was sent.
  SimResult run(nanoseconds time_bound) {
    for (uint64_t w = 0; w < n_workers_; ++w) {
      auto f = faults_.find(w);
      // An absent worker sends no hello and stays dead, so messages addressed to it are dropped in
      // deliver.
      if (f != faults_.end() && f->second.kind == Fault::Kind::Absent) continue;
      connect(w, f != faults_.end() && f->second.kind == Fault::Kind::InitFail);
      if (f != faults_.end() && f->second.kind == Fault::Kind::Lost)
        events_.at(t0_ + f->second.at, [this, w] { lose(w); });
      if (f != faults_.end() && f->second.kind == Fault::Kind::Recycle)
        events_.at(t0_ + f->second.at, [this, w] { workers_[w].recycle = true; });
    }
    drain_sent();
    const Mono bound = t0_ + time_bound;
    try {
      while (!s_.all_finished()) {
        std::optional<Mono> next;
        if (!events_.empty()) next = events_.next();
        // A deadline already due after the session's step is one the session does not plan
        // by (discovery mode dispatches instead); waking for it would never move time on.
        const std::optional<Mono>& due = s_.reconcile_deadline;
        if (due && *due > now() && (!next || *due < *next)) next = due;
        // Nothing left to wait for, or the next step lies past the bound: the run stops here and
        // all_finished tells below whether it was complete.
        if (!next || *next > bound) break;
        clock_.set(*next);
        events_.run_due(*next);
        if (!batch_.empty()) {
          // Pushed without a time, the batch is due now, so the poll with a zero timeout returns
          // it without moving the clock. All messages of one instant share a batch.
          hub_.push(std::move(batch_));
          batch_.clear();
          handle(s_.poll(0ns, reply_));
        }
        // Also called when just a deadline woke the loop and there was nothing to poll; this is
        // what lets the session act on that deadline.
        session_.post_events();
        drain_sent();
      }
    } catch (const Error&) {
      // Every worker failed: the run ends unfinished.
    }
    res_.finished = s_.all_finished();
    res_.makespan = last_result_ - t0_;
    res_.stranded = s_.n_unfinished + s_.staged[0].size() + s_.staged[1].size() + s_.staged[2].size();
    return res_;
  }

 private:
  struct SimWorker {
    Uuid process;
    bool alive = false;
    bool recycle = false;
    // Raised on each connect, loss and recycle. A test's end event carries the epoch it started in
    // and does nothing if that has passed, so a dead process reports no result.
    uint64_t epoch = 0;
    uint64_t finished = 0;
    uint64_t restarts = 0;
    std::deque<WorkerTask> local;
    bool running = false;
  };

  Mono now() { return clock_.now(); }

  // A message from worker w reaches the scheduler one latency later.
  void to_sched(uint64_t w, Worker2SchedMsg msg) {
    ++res_.messages;
    // The worker's state is not looked at again on arrival: a message under way when its worker is
    // lost still reaches the scheduler, as it would from a real socket buffer.
    events_.at(now() + latency_, [this, w, m = std::move(msg)] { batch_.push_back(worker_message(w, m)); });
  }

  void connect(uint64_t w, bool init_fails) {
    SimWorker& sw = workers_[w];
    // Each restart gets a new process id: worker 2 starts as 2 and is 1002 after one restart.
    // deliver compares it, so messages meant for the old process are dropped. The ids stay
    // distinct for fewer than 1000 workers.
    sw.process = process_uuid(w + 1000 * sw.restarts);
    sw.alive = !init_fails;
    ++sw.epoch;
    events_.at(now() + latency_, [this, w, p = sw.process] { batch_.push_back(worker_hello(w, p)); });
    if (init_fails)
      to_sched(w, w2s::InitFailed{"simulated initialisation failure"});
    else
      to_sched(w, w2s::RequestWork{sw.finished});
  }

  void lose(uint64_t w) {
    SimWorker& sw = workers_[w];
    if (!sw.alive) return;
    sw.alive = false;
    ++sw.epoch;
    sw.local.clear();
    sw.running = false;
    // The loss goes into the current batch without the latency. The queued tests are gone with the
    // worker, and nothing here connects it again.
    batch_.push_back(disconnected(hub::ClientKey::worker(w), "simulated loss"));
  }

  void start_next(uint64_t w) {
    SimWorker& sw = workers_[w];
    if (sw.running || !sw.alive) return;
    // Looked at between tests, so a running test ends and reports first. The queued tests are
    // dropped and the worker comes back 100 ms later as a new process.
    if (sw.recycle) {
      sw.recycle = false;
      to_sched(w, w2s::Recycling{});
      sw.alive = false;
      ++sw.epoch;
      sw.local.clear();
      ++sw.restarts;
      events_.at(now() + 100ms, [this, w] { connect(w, false); });
      return;
    }
    if (sw.local.empty()) {
      to_sched(w, w2s::RequestWork{sw.finished});
      return;
    }
    // Taken out of local before it runs, so a steal, which cuts from the back of local, cannot
    // take the running test.
    WorkerTask item = std::move(sw.local.front());
    sw.local.pop_front();
    sw.running = true;
    to_sched(w, w2s::TaskStarted{item.task_id});
    WorkOutcome out = session_.run(w, item);
    const nanoseconds took = out.took;
    // The outcome is known at the start but is reported only after its duration has passed. The
    // epoch is copied now and compared then.
    events_.at(now() + took, [this, w, e = sw.epoch, id = item.task_id, out = std::move(out)]() mutable {
      SimWorker& me = workers_[w];
      if (me.epoch != e) return;
      me.running = false;
      ++me.finished;
      to_sched(w, w2s::TaskFinished{result_msg(id, std::move(out))});
      start_next(w);
    });
  }

  static TaskFinishedMsg result_msg(const TaskId& id, WorkOutcome out) {
    TaskFinishedMsg m;
    m.task_id = id;
    m.span.type = "test";
    m.span.result = static_cast<uint8_t>(out.result);
    m.span.elapsed = static_cast<uint64_t>(out.took.count());
    m.span.error = counts_as_failed(out.result) ? "simulated failure" : "";
    m.payload = std::move(out.payload);
    return m;
  }

  // Messages the scheduler sent reach their workers one latency later.
  void drain_sent() {
    // sent keeps growing, and sent_seen_ marks how far it has been read, so each message is
    // scheduled for delivery once.
    for (; sent_seen_ < hub_.sent.size(); ++sent_seen_) {
      const ScriptedHub::Sent& m = hub_.sent[sent_seen_];
      if (m.key.kind != hub::ClientKey::Kind::Worker || !m.msg) continue;
      ++res_.messages;
      const uint64_t w = m.key.num;
      if (w >= workers_.size()) continue;
      events_.at(now() + latency_, [this, w, msg = *m.msg, p = m.process] { deliver(w, msg, p); });
    }
  }

  void deliver(uint64_t w, const Sched2WorkerMsg& msg, const Uuid& process) {
    SimWorker& sw = workers_[w];
    if (!sw.alive || process != sw.process) return;
    if (const auto* a = std::get_if<s2w::AssignWork>(&msg)) {
      sw.local.insert(sw.local.end(), a->tasks.begin(), a->tasks.end());
      start_next(w);
    } else if (const auto* st = std::get_if<s2w::StealWork>(&msg)) {
      ++res_.steals;
      // The scheduler may ask for more than is left, since the worker went on while the request
      // travelled: 5 asked with 3 queued removes 3.
      const size_t n = std::min<size_t>(st->count, sw.local.size());
      sw.local.erase(sw.local.end() - static_cast<ptrdiff_t>(n), sw.local.end());
    }
  }

  // Every result is counted once; a first result counted twice is a fault of the scheduler.
  void handle(const std::vector<SchedulerEvent>& evs) {
    for (const SchedulerEvent& e : evs) {
      const auto* f = std::get_if<ev::TaskFinished>(&e);
      if (f == nullptr) continue;
      ++res_.results;
      if (f->duplicate) {
        ++res_.duplicates;
        continue;
      }
      // An id already counted and not marked as a duplicate is what double_counted records. Reruns
      // do not trip this, as make_task gives each attempt a fresh id.
      if (!counted_.insert(f->msg.task_id).second) ++res_.double_counted;
      last_result_ = now();
    }
    session_.handle(evs);
  }

  Scheduler& s_;
  ScriptedHub& hub_;
  VirtualClock& clock_;
  SimSession& session_;
  const std::map<uint64_t, Fault>& faults_;
  nanoseconds latency_;
  Mono t0_{};
  Mono last_result_{};
  uint64_t n_workers_ = 0;
  std::vector<SimWorker> workers_;
  EventQueue events_;
  std::vector<hub::PollEvent> batch_;
  size_t sent_seen_ = 0;
  absl::flat_hash_set<TaskId> counted_;
  SimResult res_;
  HelloFn reply_ = [](const hub::ClientKey&, std::span<const uint8_t>) { return std::vector<uint8_t>{0xff}; };
};

// ---- the planned schedule: the scenario's tasks on the real scheduler

class PlannedSim final : public SimSession {
 public:
  // Keeps a reference to the scenario, which has to outlive this object.
  PlannedSim(const Scenario& sc) : sc_(sc) {
    SchedulerArgs args;
    args.parallel.node_count = sc.nodes;
    args.parallel.workers_per_node = sc.workers_per_node;
    args.settings = sc.settings;
    auto h = std::make_unique<ScriptedHub>(clock_);
    hub_ = h.get();
    args.hub = std::move(h);
    args.db = offline_db();
    args.clock = clock_;
    args.env.web_addr = "http://sim.example//";
    s_ = Scheduler::create(std::move(args));
    s_->save_to_db = false;
    for (uint64_t w = 0; w < sc.nodes * sc.workers_per_node; ++w) s_->add_worker(w, ClientType::Pytest);
    for (size_t i = 0; i < sc.tasks.size(); ++i) {
      const SimTask& st = sc.tasks[i];
      TaskDef& d = defs_.emplace_back();
      d.name = st.name;
      d.own_time = st.expected;
      d.queue = st.queue;
      by_name_.emplace(st.name, i);
      s_->stage_task(make_task(&d, 1, 2));
    }
  }

  SimResult run() {
    s_->reconcile(planner_);
    s_->finish_init();
    SimResult res = run_workers(*s_, *hub_, *clock_, *this, sc_.faults, sc_.latency, sc_.time_bound);
    res.reruns = reruns_;
    return res;
  }

  // A flaky test fails on attempt 1 and passes on the rerun; both take the same actual time.
  WorkOutcome run(uint64_t, const WorkerTask& item) override {
    const SimTask& st = sc_.tasks[sim_index(item.name)];
    return WorkOutcome{st.actual, st.flaky && item.attempt == 1 ? SpanResult::Failed : SpanResult::Ok, {}};
  }

  // The session's part: failed tests rerun once (duplicates skipped).
  void handle(const std::vector<SchedulerEvent>& evs) override {
    for (const SchedulerEvent& e : evs) {
      const auto* f = std::get_if<ev::TaskFinished>(&e);
      if (f == nullptr || f->duplicate) continue;
      const auto r = static_cast<SpanResult>(f->msg.span.result);
      Task* t = f->task;
      // The flag on the task stops a second failed result from staging another rerun. With an
      // attempts_limit of 2, attempt 1 may rerun and attempt 2 may not.
      if (r != SpanResult::Failed || f->rescheduled || t->rescheduled) continue;
      const WorkerTask& item = t->subtasks[0].item;
      if (item.attempt >= s_->settings.attempts_limit) continue;
      t->rescheduled = true;
      ++reruns_;
      s_->stage_task(make_task(t->def, item.attempt + 1, 1));
    }
  }

  // WorkerSim calls this after handle, so reruns staged there are in place when the scheduler
  // checks whether to plan.
  void post_events() override { s_->check_reconcile(planner_); }

 private:
  Task* make_task(TaskDef* d, uint32_t attempt, uint32_t max_attempts) {
    WorkerTask wt;
    wt.kind = WorkerTaskKind::Test;
    wt.name = d->name;
    wt.task_id = TaskId{s_->next_task_id++, std::nullopt};
    wt.attempt = attempt;
    wt.max_attempts = max_attempts;
    absl::InlinedVector<Subtask, 1> subs;
    subs.push_back(Subtask{d, std::move(wt)});
    Task& t = tasks_.emplace_back(Task::create(d, std::move(subs)));
    t.planned = d->max_expected_time();
    return &t;
  }

  size_t sim_index(const std::string& name) {
    auto it = by_name_.find(name);
    if (it == by_name_.end()) fatal("simulated worker got an unknown test");
    return it->second;
  }

  const Scenario& sc_;
  std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>();
  ScriptedHub* hub_ = nullptr;
  std::unique_ptr<Scheduler> s_;
  BisectPlanner planner_;
  // Deques, because the scheduler holds addresses of these definitions and tasks, and emplace_back
  // on a deque does not move the elements already there.
  std::deque<TaskDef> defs_;
  std::deque<Task> tasks_;
  absl::flat_hash_map<std::string, size_t> by_name_;
  uint64_t reruns_ = 0;
};

// ---- the anchors: one master list, no scheduler

class AnchorSim {
 public:
  AnchorSim(const Scenario& sc, Schedule mode) : sc_(sc), mode_(mode) {
    n_ = sc.nodes * sc.workers_per_node;
    w_.resize(n_);
  }

  SimResult run() {
    const size_t total = sc_.tasks.size();
    if (mode_ == Schedule::Load) {
      // A quarter of an even share, at least 2: 400 tests on 4 workers start with 25 each, and the
      // rest is handed out as results come in.
      chunk_ = std::max<size_t>(2, total / n_ / 4);
      for (uint64_t w = 0; w < n_; ++w) send(w, take_pending(chunk_));
    } else {
      for (uint64_t w = 0; w < n_; ++w) {
        std::vector<size_t> part;
        // Cuts the list into contiguous parts that differ by at most one: 10 tests on 3 workers
        // give 0 to 2, 3 to 5 and 6 to 9.
        for (size_t i = total * w / n_; i < total * (w + 1) / n_; ++i) part.push_back(i);
        send(w, std::move(part));
      }
    }
    while (!events_.empty() && done_ < total) {
      now_ = events_.next();
      events_.run_due(now_);
    }
    res_.finished = done_ == total;
    res_.makespan = now_ - Mono{};
    res_.results = done_;
    return res_;
  }

 private:
  struct W {
    std::deque<size_t> local;
    bool running = false;
    size_t outstanding = 0;  // sent and not reported, as the master sees it
    bool stealing = false;
  };

  std::vector<size_t> take_pending(size_t k) {
    std::vector<size_t> out;
    for (; k > 0 && next_ < sc_.tasks.size(); --k) out.push_back(next_++);
    return out;
  }

  void send(uint64_t w, std::vector<size_t> items) {
    if (items.empty()) return;
    ++res_.messages;
    // Counted when sent, before the items arrive, so on_result does not refill a worker whose work
    // is still under way.
    w_[w].outstanding += items.size();
    events_.at(now_ + sc_.latency, [this, w, items = std::move(items)] {
      w_[w].local.insert(w_[w].local.end(), items.begin(), items.end());
      start(w);
    });
  }

  void start(uint64_t w) {
    W& me = w_[w];
    if (me.running || me.local.empty()) return;
    const size_t i = me.local.front();
    me.local.pop_front();
    me.running = true;
    // The worker goes on to its next queued test at once, while the result needs one more latency
    // to reach the master.
    events_.at(now_ + sc_.tasks[i].actual, [this, w] {
      w_[w].running = false;
      ++res_.messages;
      events_.at(now_ + sc_.latency, [this, w] { on_result(w); });
      start(w);
    });
  }

  void on_result(uint64_t w) {
    ++done_;
    W& me = w_[w];
    --me.outstanding;
    // Refilling starts with one test still outstanding, so the worker can stay busy while new work
    // travels.
    if (me.outstanding >= 2) return;
    if (mode_ == Schedule::Load) {
      const size_t left = sc_.tasks.size() - next_;
      // Chunks shrink towards the end: with 80 tests left on 4 workers this asks for 10, even if
      // chunk_ is 25. When none are left, take_pending returns an empty list and send drops it.
      send(w, take_pending(std::max<size_t>(1, std::min(chunk_, left / n_ / 2))));
      return;
    }
    if (me.stealing) return;
    // The victim with the longest queue gives up half of what it has not started.
    uint64_t victim = w;
    // Starting at 1 means a victim needs two or more outstanding tests; among equals the lowest
    // worker number is taken.
    size_t longest = 1;
    for (uint64_t v = 0; v < n_; ++v)
      if (v != w && w_[v].outstanding > longest) {
        victim = v;
        longest = w_[v].outstanding;
      }
    if (victim == w) return;
    me.stealing = true;
    res_.messages += 2;
    // One test is set aside as the running one and the rest is halved: 9 outstanding gives 4.
    const size_t want = (longest - 1) / 2;
    events_.at(now_ + sc_.latency, [this, w, victim, want] {
      W& v = w_[victim];
      // outstanding is the master's older view; by now the victim may have started more, so its
      // real queue caps the steal.
      const size_t n = std::min(want, v.local.size());
      std::vector<size_t> moved(v.local.end() - static_cast<ptrdiff_t>(n), v.local.end());
      v.local.erase(v.local.end() - static_cast<ptrdiff_t>(n), v.local.end());
      events_.at(now_ + sc_.latency, [this, w, victim, moved = std::move(moved)]() mutable {
        // The books change when the answer is back at the master. Until then the tests count for
        // the victim, and the thief's stealing flag blocks a second request.
        w_[victim].outstanding -= moved.size();
        w_[w].stealing = false;
        if (!moved.empty()) ++res_.steals;
        send(w, std::move(moved));
      });
    });
  }

  const Scenario& sc_;
  Schedule mode_;
  uint64_t n_ = 0;
  std::vector<W> w_;
  EventQueue events_;
  Mono now_{};
  size_t next_ = 0;
  size_t chunk_ = 2;
  size_t done_ = 0;
  SimResult res_;
};

}  // namespace

std::string_view schedule_name(Schedule s) {
  switch (s) {
    case Schedule::Planned: return "planned";
    case Schedule::Load: return "load";
    case Schedule::Worksteal: return "worksteal";
  }
  return "?";
}

SimResult run_workers(Scheduler& s, ScriptedHub& hub, VirtualClock& clock, SimSession& session,
                      const std::map<uint64_t, Fault>& faults, nanoseconds latency, nanoseconds time_bound) {
  return WorkerSim(s, hub, clock, session, faults, latency).run(time_bound);
}

SimResult simulate(const Scenario& sc, Schedule schedule) {
  // Faults, flaky tests, expected times and the time bound act on the planned schedule alone;
  // AnchorSim reads just the worker counts, the latency and the actual times.
  if (schedule == Schedule::Planned) return PlannedSim(sc).run();
  return AnchorSim(sc, schedule).run();
}

nanoseconds lower_bound(const Scenario& sc) {
  nanoseconds sum{0}, longest{0};
  for (const SimTask& t : sc.tasks) {
    sum += t.actual;
    longest = std::max(longest, t.actual);
  }
  const auto workers = static_cast<int64_t>(std::max<uint64_t>(1, sc.nodes * sc.workers_per_node));
  // No schedule beats an even split of all work, nor the longest test: 10 s, 1 s and 1 s on 4
  // workers give max(3 s, 10 s), so 10 s. Latency is left out.
  return std::max(sum / workers, longest);
}

std::vector<SimTask> synthetic(size_t n, Dist dist, nanoseconds median, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::lognormal_distribution<double> lognormal(0.0, 2.0);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::lognormal_distribution<double> noise(0.0, 0.3);
  const double m = std::chrono::duration<double>(median).count();
  std::vector<SimTask> out;
  out.reserve(n);
  // Both distributions have m as their median. The log-normal factor has median 1; for Pareto, a
  // draw of 0.5 gives 0.5^(-1/1.2), which cancels the divisor 2^(1/1.2). uniform stays below 1, so
  // the power is not taken of zero.
  for (size_t i = 0; i < n; ++i) {
    // Pareto(α 1.2) scaled so that its median is `median`.
    const double x = dist == Dist::LogNormal ? m * lognormal(rng)
                                             : m / std::pow(2.0, 1 / 1.2) * std::pow(1.0 - uniform(rng), -1 / 1.2);
    const double capped = std::min(x, 3600.0);
    SimTask t;
    t.name = "t" + std::to_string(i);
    t.expected = std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(capped));
    // The noise, of median 1, comes after the cap of one hour, so an actual time may exceed 3600 s
    // while the expected one does not.
    t.actual = std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(capped * noise(rng)));
    out.push_back(std::move(t));
  }
  return out;
}

namespace {

// A zstd file as the command-line tool writes it (the content size may be absent).
std::vector<uint8_t> unzstd(std::span<const uint8_t> in_bytes, size_t limit) {
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) throw IoError(IoErrorKind::OutOfMemory, "zstd: cannot create a decompression context");
  std::vector<uint8_t> out;
  std::vector<uint8_t> chunk(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{in_bytes.data(), in_bytes.size(), 0};
  // Nonzero so that the loop runs at least once: an empty file then ends in the truncation error
  // instead of passing as empty output.
  size_t last = 1;
  // A zero from the decoder means a frame is complete. Remaining input then starts another frame,
  // and a nonzero value with all input read can mean output still to be flushed.
  while (in.pos < in.size || last != 0) {
    ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(dctx.get(), &o, &in);
    if (ZSTD_isError(last)) throw IoError(IoErrorKind::InvalidData, ZSTD_getErrorName(last));
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(o.pos));
    // Checked after each chunk, so a small file that expands hugely is stopped within one chunk of
    // the limit.
    if (out.size() > limit) throw IoError(IoErrorKind::InvalidData, "durations file is too large");
    if (o.pos == 0 && in.pos == in.size && last != 0) throw IoError(IoErrorKind::UnexpectedEof, "truncated zstd file");
  }
  return out;
}

}  // namespace

// The first file gives the list, its order and the expected times; the second gives the actual
// times. Tests found just in the second file are left out.
std::vector<SimTask> load_durations(const std::string& path_a, const std::string& path_b) {
  auto read = [](const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw IoError(IoErrorKind::NotFound, "cannot open " + path);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::vector<uint8_t> json = unzstd(bytes, size_t{1} << 30);
    std::vector<std::pair<std::string, nanoseconds>> out;
    const nlohmann::json doc = nlohmann::json::parse(json.begin(), json.end());
    for (const auto& t : doc.at("tests")) {
      // Negative durations count as zero, so no simulated test can end before it starts.
      const double secs = std::max(0.0, t.at(1).get<double>());
      out.emplace_back(t.at(0).get<std::string>(), std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(secs)));
    }
    return out;
  };
  const auto a = read(path_a);
  absl::flat_hash_map<std::string, nanoseconds> b;
  // For a repeated name the last entry wins here, while the loop over the first file keeps the
  // first.
  for (auto& [name, d] : read(path_b)) b[name] = d;
  std::vector<SimTask> out;
  absl::flat_hash_set<std::string> seen;
  for (const auto& [name, d] : a) {
    if (!seen.insert(name).second) continue;  // parametrised ids the report repeats
    SimTask t;
    t.name = name;
    t.expected = d;
    auto it = b.find(name);
    // A test the second file lacks runs exactly as long as expected.
    t.actual = it != b.end() ? it->second : d;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace vorn::scheduler::testing::sim
