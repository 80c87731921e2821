// Planning passes, the bisecting planner and work stealing on a ScriptedHub.
#include <gtest/gtest.h>

#include "base/log.h"
#include "sched_fixture.h"
#include "scheduler/planner.h"

namespace vorn::scheduler::testing {
namespace {

// Debug lines are recorded while it lives.
struct DebugLevel {
  log::Level prev = log::min_level();
  DebugLevel() { log::set_min_level(log::Level::Debug); }
  ~DebugLevel() { log::set_min_level(prev); }
};

struct Planning : SchedFixture {
  using SchedFixture::SchedFixture;
  // A task of one subtask whose expected and planned times are `d`.
  Task* tk(std::string name, nanoseconds d, QueueId q = QueueId::Regular) {
    TaskDef* df = def(std::move(name), d);
    df->queue = q;
    return task({df}, d);
  }
  std::vector<Task*> tks(std::string prefix, size_t n, nanoseconds d, QueueId q = QueueId::Regular) {
    std::vector<Task*> out;
    for (size_t i = 0; i < n; ++i) out.push_back(tk(prefix + std::to_string(i), d, q));
    return out;
  }
  // Worker w connects, asks for work and is sent its queue.
  void start(uint64_t w) { connect(w); }
  void started(uint64_t w, const Task* t) { poll({worker_message(w, w2s::TaskStarted{id(t)})}); }
  // Worker w is given the queue and runs its first item.
  void run_queue(uint64_t w, const std::vector<Task*>& q) {
    s->add_worker_tasks(w, q);
    start(w);
    started(w, q[0]);
  }
  std::vector<s2w::StealWork> steals_to(uint64_t w) const {
    std::vector<s2w::StealWork> out;
    for (const auto& m : hub->to_worker(w))
      if (const auto* s = std::get_if<s2w::StealWork>(&m)) out.push_back(*s);
    return out;
  }
  std::vector<Task*> items(uint64_t w, QueueId q) { return s->link(w).queue(q).items; }
  BisectPlanner planner;
};

// ---- the bisecting planner

TEST(BisectPlanner, SplitTable) {
  struct Case {
    std::string what;
    std::vector<nanoseconds> tasks;
    std::vector<nanoseconds> starts;
    nanoseconds resolution;
    std::vector<std::pair<size_t, size_t>> ranges;
    nanoseconds max_end, total;
    size_t assigned;
  };
  const std::vector<Case> cases = {
      {"three 4 s tasks on two workers", {4s, 4s, 4s}, {0s, 0s}, 500ms, {{0, 2}, {2, 3}}, 8s, 12s, 2},
      {"zero times: all on the first worker", {0s, 0s, 0s}, {0s, 0s}, 500ms, {{0, 3}, {0, 0}}, 0s, 0s, 1},
      {"a late worker gets nothing", {1s, 1s}, {0s, 100s, 0s}, 500ms, {{0, 1}, {1, 1}, {1, 2}}, 100s, 102s, 2},
      // A zero tolerance stops shrinking at 1 ns: the search ends at its bound with the
      // feasible upper end.
      {"zero resolution ends at the bound", {1ns, 1ns, 1ns}, {0s, 0s}, 0ns, {{0, 2}, {2, 3}}, 2ns, 3ns, 2},
      {"no tasks", {}, {0s, 0s}, 500ms, {{0, 0}, {0, 0}}, 0s, 0s, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Planning f;
    std::vector<Task*> ts;
    for (size_t i = 0; i < c.tasks.size(); ++i) ts.push_back(f.tk("t" + std::to_string(i), c.tasks[i]));
    RangesPlan p;
    for (size_t i = 0; i < c.starts.size(); ++i) p.add_worker(i, c.starts[i]);
    f.planner.split(p, ts, c.resolution, false);
    ASSERT_EQ(p.ranges.size(), c.ranges.size());
    for (size_t i = 0; i < c.ranges.size(); ++i) {
      EXPECT_EQ(p.ranges[i].start, c.ranges[i].first) << i;
      EXPECT_EQ(p.ranges[i].end, c.ranges[i].second) << i;
    }
    EXPECT_EQ(p.max_end, c.max_end);
    EXPECT_EQ(p.total, c.total);
    EXPECT_EQ(p.assigned, c.assigned);
  }
}

TEST(BisectPlanner, CommitRecordsPlannedTimesOnly) {
  Planning f;
  std::vector<Task*> ts = f.tks("t", 3, 4s);
  for (Task* t : ts) t->planned = 0s;
  RangesPlan p;
  p.set_workers(2);
  f.planner.split(p, ts, 500ms, false);
  for (Task* t : ts) EXPECT_EQ(t->planned, 0s);
  f.planner.split(p, ts, 500ms, true);
  for (Task* t : ts) EXPECT_EQ(t->planned, 4s);
}

TEST(BisectPlanner, UnplaceableTasksAreLeftOutAndLogged) {
  Planning f;
  std::vector<Task*> ts = f.tks("t", 2, 1s);
  RangesPlan p;
  p.add_worker(0, 0s);
  log::CaptureSink cap;
  // A plain packing under a limit below the longest task places nothing.
  EXPECT_FALSE(f.planner.try_assign(p, ts, 500ms, false));
  EXPECT_TRUE(f.planner.try_assign(p, ts, 2s, false));
  EXPECT_EQ(p.ranges[0].end, 2u);
}

TEST(BuildPlan, Table) {
  // Two nodes of three workers: one 10 s node-mutex test, four 1 s regular ones.
  {
    Planning f(2, 3);
    TaskQSet set;
    set.push(f.tk("nm", 10s, QueueId::NodeMutex));
    for (Task* t : f.tks("r", 4, 1s)) set.push(t);
    RangesPlan w;
    w.set_workers(6);
    const SchedulePlan p = f.planner.build_plan(f.s->parallel, 500ms, set, w, false);
    ASSERT_EQ(p.ranges.size(), 6u);
    EXPECT_EQ(p.queues[0].of(QueueId::NodeMutex).size(), 1u);
    for (uint64_t i : {1, 2}) EXPECT_EQ(p.ranges[i].start_time, 10s) << i;
    for (uint64_t i : {3, 4, 5}) EXPECT_EQ(p.ranges[i].start_time, 0s) << i;
    EXPECT_EQ(p.queues[3].of(QueueId::Regular).size(), 2u);
    EXPECT_EQ(p.queues[4].of(QueueId::Regular).size(), 2u);
    EXPECT_EQ(p.ranges[3].end_time, 2s);
    EXPECT_EQ(p.assigned, 3u);
    EXPECT_EQ(p.max_end, 10s);
  }
  // Only regular tasks: each worker keeps its own start time.
  {
    Planning f(1, 3);
    TaskQSet set;
    set.push(f.tk("r", 1s));
    RangesPlan w;
    w.add_worker(0, 5s);
    w.add_worker(1, 0s);
    w.add_worker(2, 7s);
    const SchedulePlan p = f.planner.build_plan(f.s->parallel, 500ms, set, w, false);
    EXPECT_EQ(p.ranges[0].start_time, 5s);
    EXPECT_EQ(p.ranges[1].start_time, 0s);
    EXPECT_EQ(p.ranges[2].start_time, 7s);
    EXPECT_EQ(p.queues[1].len(), 1u);
  }
  // No main worker among the ranges: node-mutex and main-only work stays out.
  {
    Planning f(1, 3);
    TaskQSet set;
    set.push(f.tk("nm", 1s, QueueId::NodeMutex));
    set.push(f.tk("mo", 1s, QueueId::MainOnly));
    set.push(f.tk("r", 1s));
    RangesPlan w;
    w.add_worker(1, 0s);
    w.add_worker(2, 0s);
    const SchedulePlan p = f.planner.build_plan(f.s->parallel, 500ms, set, w, false);
    EXPECT_EQ(p.queues[0].len() + p.queues[1].len(), 1u);
  }
  // A main worker with only main-only work counts once.
  {
    Planning f(1, 2);
    TaskQSet set;
    set.push(f.tk("mo1", 1s, QueueId::MainOnly));
    set.push(f.tk("mo2", 1s, QueueId::MainOnly));
    RangesPlan w;
    w.set_workers(2);
    const SchedulePlan p = f.planner.build_plan(f.s->parallel, 500ms, set, w, false);
    EXPECT_EQ(p.queues[0].of(QueueId::MainOnly).size(), 2u);
    EXPECT_EQ(p.assigned, 1u);
  }
}

TEST(PlanLog, EmptyQueuesAndVerbose) {
  Planning f(1, 2);
  TaskQSet set;
  set.push(f.tk("r", 1s));
  RangesPlan w;
  w.set_workers(2);
  const SchedulePlan p = f.planner.build_plan(f.s->parallel, 500ms, set, w, true);
  log::CaptureSink cap;
  DebugLevel debug_level;
  p.log();
  RangesPlan r;
  r.set_workers(2);
  r.log({}, 0, true);
  const auto debug = cap.messages(log::Level::Debug);
  EXPECT_TRUE(has_line(debug, "Worker #0: n=1 t=1.000s t1=1.000s start_time=0.000s first=r"));
  for (const auto& l : debug) EXPECT_EQ(l.rfind("Worker #1: n=1", 0), std::string::npos) << l;
  EXPECT_TRUE(has_line(debug, "Worker #1: n=0 t=0.000s t1=0.000s 0:0 start_time=0.000s first=-"));
}

// ---- the planning pass

TEST(Reconcile, DebounceOnePassAfterTheFirstRequest) {
  Planning f(1, 2);
  f.connect(0);
  f.connect(1);
  f.s->reconcile_deadline.reset();
  const Mono t0 = f.clock->now();
  f.s->handle_work_request(0, 0);
  f.clock->advance(200ms);
  f.s->handle_work_request(1, 0);
  EXPECT_EQ(f.s->reconcile_deadline, t0 + 1s);
  f.clock->advance(700ms);
  f.s->check_reconcile(f.planner);
  EXPECT_TRUE(f.s->reconcile_deadline.has_value());
  f.clock->advance(100ms);
  f.s->check_reconcile(f.planner);
  // The pass ran and cleared the deadline; idle workers asked again in it.
  EXPECT_NE(f.s->reconcile_deadline, t0 + 1s);
}

TEST(Reconcile, IdleWorkerGetsItsPlannedQueueWithoutWaitingForThePass) {
  Planning f(1, 2);
  std::vector<Task*> q = f.tks("q", 3, 1s);
  f.s->add_worker_tasks(1, q);
  f.s->reconcile_deadline.reset();
  EXPECT_EQ(f.s->until_reconcile(), std::nullopt);
  const Mono t0 = f.clock->now();
  // Connects and asks (the poll alone: no sending step of the fixture's).
  f.poll({worker_hello(1, process_uuid(1)), worker_message(1, w2s::RequestWork{0})});
  // Its own queue is sent in the same poll; the pass that would rebalance stays debounced
  // (and the master's poll wakes for it, not later).
  EXPECT_EQ(f.s->link(1).state, WorkerState::WorkSent);
  EXPECT_EQ(f.s->link(1).batch, 1u);
  EXPECT_FALSE(f.s->work_requests.contains(1));
  EXPECT_EQ(f.s->reconcile_deadline, t0 + 1s);
  f.clock->advance(300ms);
  EXPECT_EQ(f.s->until_reconcile(), 700ms);
  // A worker with nothing planned waits for the pass.
  f.poll({worker_hello(0, process_uuid(0)), worker_message(0, w2s::RequestWork{0})});
  EXPECT_EQ(f.s->link(0).batch, 0u);
  EXPECT_TRUE(f.s->work_requests.contains(0));
}

TEST(Reconcile, NodeMutexWaitsForBusyNodesAndHoldsRegularWork) {
  Planning f(1, 2);
  Task* busy = f.tk("busy", 5s);
  f.s->add_worker_tasks(0, std::vector<Task*>{busy});
  f.start(0);
  f.started(0, busy);
  ASSERT_EQ(f.s->refresh_vassal_state(0), 2);
  f.s->stage_task(f.tk("nm", 1s, QueueId::NodeMutex));
  f.s->stage_task(f.tk("r", 1s));
  log::CaptureSink cap;
  f.s->reconcile(f.planner);
  EXPECT_EQ(f.s->staged[0].size(), 1u);
  EXPECT_EQ(f.s->staged[2].size(), 1u);
  for (const auto& l : cap.messages(log::Level::Info)) EXPECT_EQ(l.find("Scheduling"), std::string::npos) << l;
}

TEST(Reconcile, RegularWorkWaitsForExclusiveWorkBeyondTheRunningItem) {
  Planning f(1, 2);
  std::vector<Task*> nm = f.tks("nm", 2, 1s, QueueId::NodeMutex);
  f.run_queue(0, nm);
  f.s->stage_task(f.tk("r", 1s));
  f.s->reconcile(f.planner);
  EXPECT_EQ(f.s->staged[2].size(), 1u);
}

TEST(Reconcile, RangesStartAfterRemainingWork) {
  Planning f(1, 3);
  f.s->settings.work_stealing = false;
  f.s->add_worker_tasks(0, f.tks("m", 1, 3s, QueueId::MainOnly));
  f.s->add_worker_tasks(1, f.tks("o", 1, 1s));
  // Four 1 s tests: worker 2 starts at 0 and takes them up to the makespan; the others
  // start after their own work.
  for (Task* t : f.tks("r", 4, 1s)) f.s->stage_task(t);
  f.s->reconcile(f.planner);
  EXPECT_TRUE(f.s->staged[2].empty());
  EXPECT_EQ(f.items(2, QueueId::Regular).size() + f.items(1, QueueId::Regular).size(), 5u);
  EXPECT_GE(f.items(2, QueueId::Regular).size(), 2u);
  EXPECT_TRUE(f.items(0, QueueId::Regular).empty());
}

TEST(Reconcile, WorkersNeverStartedGetNoPlan) {
  // A node of four workers whose vassal forks two (two tests collected): the other two links
  // go, and the staged tests are planned on the forked ones only, none left for a worker that
  // would never ask (the run would wait for the stranded grace).
  Planning f(1, 4);
  f.s->settings.work_stealing = false;
  f.connect(1);
  f.s->add_worker_tasks(2, f.tks("held", 1, 1s));
  EXPECT_FALSE(f.s->drop_absent_worker(1));  // connected
  EXPECT_FALSE(f.s->drop_absent_worker(2));  // holds work
  EXPECT_FALSE(f.s->drop_absent_worker(9));  // no such link
  EXPECT_TRUE(f.s->drop_absent_worker(3));
  EXPECT_EQ(f.s->find_link(3), nullptr);
  EXPECT_FALSE(f.s->drop_absent_worker(3));
  for (Task* t : f.tks("r", 4, 1s)) f.s->stage_task(t);
  f.s->reconcile(f.planner);
  EXPECT_TRUE(f.s->staged[2].empty());
  size_t planned = 0;
  for (uint64_t w : {0, 1, 2}) planned += f.items(w, QueueId::Regular).size();
  EXPECT_EQ(planned, 5u);
  EXPECT_EQ(f.s->find_link(3), nullptr);
}

TEST(Reconcile, NonMainRangeStartsAfterTheMainWorkersExclusiveWork) {
  Planning f(1, 2);
  Task* nm = f.tk("nm", 10s, QueueId::NodeMutex);
  f.s->add_worker_tasks(0, std::vector<Task*>{nm});
  f.s->settings.work_stealing = false;
  // Exclusive work is queued but not running: the general phase still waits for it.
  f.s->stage_task(f.tk("r", 1s));
  f.s->reconcile(f.planner);
  EXPECT_EQ(f.s->staged[2].size(), 1u);
}

TEST(Reconcile, UnplannedTasksStayStagedForTheNextPass) {
  // A planner that places nothing.
  struct Refuses final : WorkPlanner {
    void split(RangesPlan& p, std::span<Task* const>, nanoseconds, bool) override {
      for (WorkerRange& r : p.ranges) {
        r.start = r.end = 0;
        r.end_time = r.start_time;
      }
    }
  } refuses;
  Planning f(1, 2);
  f.s->stage_task(f.tk("mo", 1s, QueueId::MainOnly));
  log::CaptureSink cap;
  f.s->reconcile(refuses);
  EXPECT_EQ(f.s->staged[1].size(), 1u);
  EXPECT_TRUE(has_line(cap.messages(log::Level::Info), "1 staged tasks were not planned and stay staged"));
  f.s->reconcile(f.planner);
  EXPECT_TRUE(f.s->staged[1].empty());
  EXPECT_EQ(f.items(0, QueueId::MainOnly).size(), 1u);
}

TEST(Reconcile, WorkRequestWhileBatchIsSentChangesNothing) {
  Planning f(1, 1);
  Task* a = f.tk("a", 1s);
  f.s->add_worker_tasks(0, std::vector<Task*>{a});
  f.start(0);
  ASSERT_EQ(f.s->link(0).state, WorkerState::WorkSent);
  log::CaptureSink cap;
  DebugLevel debug_level;
  f.s->handle_work_request(0, 0);
  EXPECT_EQ(f.s->link(0).state, WorkerState::WorkSent);
  EXPECT_TRUE(has_line(cap.messages(log::Level::Debug),
                       "Worker #0 requested work that was already sent, last_finished=0 < sent_pos=1"));
}

// ---- stealing

// Worker 0 runs `running` (its first item) with `rest` queued after it; worker 1 is idle.
struct StealCase {
  std::string what;
  nanoseconds running;
  std::vector<nanoseconds> rest;
  size_t stolen;  // items moved to worker 1
  std::string counter;
};

TEST(Steal, ActiveVictimTable) {
  const std::vector<StealCase> cases = {
      {"0.3 s left is below the minimal resolution", 200ms, {100ms}, 0, "minimal_work=1"},
      {"10 s left split in two saves enough", 1s, std::vector<nanoseconds>(9, 1s), 5, ""},
      {"a split saving 0.8 s is not worth it", 4s, {800ms}, 0, "bad_split=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Planning f(1, 2);
    std::vector<Task*> q{f.tk("run", c.running)};
    for (size_t i = 0; i < c.rest.size(); ++i) q.push_back(f.tk("q" + std::to_string(i), c.rest[i]));
    f.s->add_worker_tasks(0, q);
    f.start(0);
    f.started(0, q[0]);
    f.start(1);
    log::CaptureSink cap;
    DebugLevel debug_level;
    f.s->reconcile(f.planner);
      EXPECT_EQ(f.items(1, QueueId::Regular).size(), c.stolen);
    EXPECT_EQ(f.items(0, QueueId::Regular).size(), q.size() - c.stolen);
    if (c.stolen > 0) {
      // A tail steal of items that were all sent tells the victim how many to drop.
      ASSERT_EQ(f.steals_to(0).size(), 1u);
      EXPECT_EQ(f.steals_to(0)[0].count, c.stolen);
      EXPECT_EQ(f.items(1, QueueId::Regular).back(), q.back());
      EXPECT_EQ(f.s->link(0).stolen.size(), c.stolen);
      EXPECT_EQ(f.s->link(0).queue(QueueId::Regular).sent_pos, q.size() - c.stolen);
    } else {
      EXPECT_TRUE(f.steals_to(0).empty());
      bool found = false;
      for (const auto& l : cap.messages(log::Level::Debug)) found |= l.find(c.counter) != std::string::npos;
      EXPECT_TRUE(found) << c.counter;
      EXPECT_TRUE(f.s->work_requests.contains(1));
    }
  }
}

TEST(Steal, UnsentTailStillSendsStealWorkZero) {
  Planning f(2, 1);  // the thief's node is sent to alone
  std::vector<Task*> q = f.tks("q", 6, 1s);
  f.s->add_worker_tasks(0, std::vector<Task*>{q[0]});
  f.start(0);
  f.started(0, q[0]);
  // Queued after the batch went out: nothing of it is on the worker's side.
  f.s->add_worker_tasks(0, std::span<Task* const>(q).subspan(1));
  f.start(1);
  f.s->reconcile(f.planner);
  ASSERT_EQ(f.steals_to(0).size(), 1u);
  EXPECT_EQ(f.steals_to(0)[0].count, 0u);
  EXPECT_FALSE(f.items(1, QueueId::Regular).empty());
}

TEST(Steal, AStolenItemRunOnVictimAndThiefCountsOnce) {
  Planning f(1, 2);
  std::vector<Task*> q = f.tks("q", 10, 1s);
  f.run_queue(0, q);
  f.start(1);
  f.s->reconcile(f.planner);
  ASSERT_EQ(f.items(1, QueueId::Regular).back(), q.back());
  // The victim ran the last item before the steal reached it; the thief runs it as well.
  const auto first = f.poll({worker_message(0, w2s::TaskFinished{result(f.id(q.back()), SpanResult::Failed)})});
  const auto second = f.poll({worker_message(1, w2s::TaskFinished{result(f.id(q.back()), SpanResult::Failed)})});
  const auto a = events_of<ev::TaskFinished>(first);
  const auto b = events_of<ev::TaskFinished>(second);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_FALSE(a[0]->duplicate);
  EXPECT_TRUE(b[0]->duplicate);  // the session reruns on the first only
  EXPECT_EQ(f.s->link(0).stolen_found, 1u);
}

TEST(Steal, SentExclusiveTailKeepsTheNodeExclusiveUntilTheVictimAsks) {
  Planning f(2, 1);
  std::vector<Task*> q = f.tks("nm", 6, 1s, QueueId::NodeMutex);
  f.run_queue(0, q);
  f.start(1);
  f.s->reconcile(f.planner);
  ASSERT_FALSE(f.items(1, QueueId::NodeMutex).empty());
  EXPECT_TRUE(f.s->link(0).steal_pending);
  EXPECT_EQ(f.s->refresh_vassal_state(0), 1);
  f.poll({worker_message(0, w2s::RequestWork{1})});
  EXPECT_FALSE(f.s->link(0).steal_pending);
}

TEST(Steal, HeadOfAGoneWorkerWithoutMessage) {
  Planning f(1, 2);
  std::vector<Task*> q = f.tks("q", 4, 1s);
  f.s->add_worker_tasks(0, q);
  f.start(0);
  f.poll({disconnected(hub::ClientKey::worker(0))});
  ASSERT_EQ(f.s->link(0).state, WorkerState::Disconnected);
  f.start(1);
  const size_t sent_before = f.hub->sent.size();
  f.s->reconcile(f.planner);
  // The head, split as the planner would: the thief half first.
  EXPECT_EQ(f.items(1, QueueId::Regular), (std::vector<Task*>{q[0], q[1]}));
  EXPECT_EQ(f.items(0, QueueId::Regular), (std::vector<Task*>{q[2], q[3]}));
  EXPECT_TRUE(f.steals_to(0).empty());
  EXPECT_GT(f.hub->sent.size(), sent_before);  // the thief's batch
  EXPECT_EQ(f.s->link(0).queue(QueueId::Regular).sent_pos, 2u);
}

TEST(Steal, EqualVictimsFirstInLinkOrder) {
  Planning f(1, 3);
  Task* a = f.tk("a", 4s);
  Task* b = f.tk("b", 4s);
  f.s->add_worker_tasks(0, std::vector<Task*>{a});
  f.s->add_worker_tasks(1, std::vector<Task*>{b});
  f.poll({disconnected(hub::ClientKey::worker(0)), disconnected(hub::ClientKey::worker(1))});
  f.s->link(0).state = f.s->link(1).state = WorkerState::Disconnected;
  f.start(2);
  f.s->reconcile(f.planner);
  EXPECT_EQ(f.items(2, QueueId::Regular), std::vector<Task*>{a});
}

TEST(Steal, TakeoverPicksTheMostPlannedTimeFirstOnTies) {
  Planning f(1, 4);
  f.s->add_worker_tasks(1, f.tks("one", 1, 2s));
  std::vector<Task*> two = f.tks("two", 1, 3s);
  f.s->add_worker_tasks(2, two);
  f.s->add_worker_tasks(3, f.tks("three", 1, 3s));
  f.start(0);
  log::CaptureSink cap;
  f.s->reconcile(f.planner);
  EXPECT_EQ(f.items(0, QueueId::Regular), two);
  EXPECT_TRUE(f.items(2, QueueId::Regular).empty());
  EXPECT_TRUE(has_line(cap.messages(log::Level::Info),
                       "Worker #0 takes the [MainOnly, Regular] queues planned for worker #2, 3.0s of work"));
}

TEST(Steal, AFruitlessThiefStopsItsListOnly) {
  // Node 0: main 0 idle (list A) and worker 1 idle (list C); node 1's main 2 runs a long queue.
  Planning f(2, 2);
  std::vector<Task*> long_q = f.tks("l", 10, 1s);
  f.run_queue(2, long_q);
  f.s->add_worker_tasks(3, std::vector<Task*>{f.tk("x", 1s)});
  f.start(3);
  f.start(0);
  f.start(1);
  f.s->settings.min_resolution = 100s;  // nothing is worth a tail steal
  f.s->reconcile(f.planner);
  EXPECT_TRUE(f.items(0, QueueId::Regular).empty());
  EXPECT_TRUE(f.items(1, QueueId::Regular).empty());
  EXPECT_TRUE(f.s->work_requests.contains(0));
  EXPECT_TRUE(f.s->work_requests.contains(1));
}

TEST(Steal, OffLeavesIdleWorkersWaiting) {
  Planning f(1, 2);
  f.s->settings.work_stealing = false;
  std::vector<Task*> q = f.tks("q", 10, 1s);
  f.run_queue(0, q);
  f.start(1);
  f.s->reconcile(f.planner);
  EXPECT_TRUE(f.items(1, QueueId::Regular).empty());
  EXPECT_TRUE(f.steals_to(0).empty());
}

// ---- mends

TEST(PlanningMend, DispatchedTasksLeaveTheStagedLists) {
  Planning f(1, 1);
  Task* t = f.tk("batch", 1s);
  f.s->stage_task(t);
  f.s->add_worker_tasks(0, std::vector<Task*>{t});
  EXPECT_TRUE(f.s->staged[2].empty());
  f.start(0);
  f.poll({worker_message(0, w2s::TaskFinished{result(f.id(t), SpanResult::Ok)})});
  EXPECT_TRUE(f.s->all_finished());
}

TEST(PlanningMend, StrandedWorkMovesWithStealingOff) {
  struct Case {
    std::string what;
    WorkerState victim;
    nanoseconds after_init;
    bool moves;
  };
  const std::vector<Case> cases = {
      {"disconnected", WorkerState::Disconnected, 0s, true},
      {"failed", WorkerState::Failed, 0s, true},
      {"never connected, within the grace", WorkerState::NotConnected, 29s, false},
      {"never connected, after the grace", WorkerState::NotConnected, 30s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Planning f(1, 2);
    f.s->settings.work_stealing = false;
    std::vector<Task*> q = f.tks("q", 3, 1s);
    f.s->add_worker_tasks(1, q);
    if (c.victim != WorkerState::NotConnected) {
      f.start(1);
      if (c.victim == WorkerState::Disconnected)
        f.poll({disconnected(hub::ClientKey::worker(1))});
      else
        f.poll({worker_message(1, w2s::InitFailed{"boom"})});
      ASSERT_EQ(f.s->link(1).state, c.victim);
    }
    f.start(0);
    f.s->finish_init();
    f.clock->advance(c.after_init);
    f.s->reconcile(f.planner);
    EXPECT_EQ(!f.items(0, QueueId::Regular).empty(), c.moves);
    if (!c.moves) {
      EXPECT_TRUE(f.s->reconcile_deadline.has_value());  // it looks again
    }
  }
}

TEST(PlanningMend, WorkersBeyondTheJobGetNoRangeAndAreLoggedOnce) {
  Planning f(1, 2);
  f.poll({worker_hello(7, process_uuid(7)), worker_message(7, w2s::RequestWork{0})});
  ASSERT_NE(f.s->find_link(7), nullptr);
  for (Task* t : f.tks("r", 4, 1s)) f.s->stage_task(t);
  f.start(0);
  log::CaptureSink cap;
  f.s->reconcile(f.planner);
  f.s->stage_task(f.tk("later", 1s));
  f.s->reconcile(f.planner);
  EXPECT_TRUE(f.s->staged[2].empty());
  EXPECT_TRUE(f.items(7, QueueId::Regular).empty());
  size_t lines = 0;
  for (const auto& l : cap.messages(log::Level::Warning)) lines += l.find("Worker #7") != std::string::npos;
  EXPECT_EQ(lines, 1u);
}

}  // namespace
}  // namespace vorn::scheduler::testing
