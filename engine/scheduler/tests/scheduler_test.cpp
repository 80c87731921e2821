// The scheduler on a ScriptedHub: construction, staging, links, finished subtasks, the poll
// loop and the end of the run.
#include <gtest/gtest.h>

#include "base/log.h"
#include "env/services_outage.h"
#include "sched_fixture.h"

namespace vorn::scheduler::testing {
namespace {

using SR = SpanResult;

// ---- construction, staging, finish

TEST(SchedulerCreate, JobLink) {
  struct Case {
    const char* label;
    const char* public_url;
    const char* web;
    const char* prefix;
  };
  for (const Case& c : {Case{"public url unchanged", "https://acme.example/", "http://web//", "https://acme.example//jobs/"},
                        Case{"web address loses its slashes", "", "http://web//", "http://web/jobs/"},
                        Case{"plain web address", "", "http://web", "http://web/jobs/"}}) {
    SCOPED_TRACE(c.label);
    SchedulerArgs a;
    a.public_url = c.public_url;
    a.env.web_addr = c.web;
    a.job.id = Uuid::from_u64_pair(1, 2);
    SchedFixture f(1, 1, std::move(a));
    EXPECT_EQ(f.s->job_url, fmt::format("{}{}", c.prefix, Uuid::from_u64_pair(1, 2)));
  }
}

TEST(SchedulerCreate, DatabaseClientFailure) {
  SchedulerArgs a;
  a.db = offline_db("https://db.example:8443");  // https without a TLS identity
  // The arguments are filled by hand because the fixture would supply its own database and go on
  // to add workers, while here create() itself has to throw.
  a.hub = std::make_unique<ScriptedHub>(std::make_shared<VirtualClock>());
  try {
    Scheduler::create(std::move(a));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::Other);
    // Only the prefix is compared; the rest of the text comes from the database client.
    EXPECT_TRUE(e.message().starts_with("cannot create DB client for scheduler: ")) << e.message();
  }
}

// The class of a definition follows from its selection: no baselines makes it new, selected with
// baselines makes it selected, and baselines without selection makes it redundant. The three
// definitions below cover one class each, although two of them share a task.
TEST(SchedulerStage, CountsDefinitionsOnceAndRerunsAsRetries) {
  SchedFixture f;
  TaskDef* n = f.def("t::new", 1s, 0);
  TaskDef* sel = f.def("t::sel", 1s, 1, true);
  TaskDef* red = f.def("t::red", 1s, 2, false);
  f.s->stage_task(f.task({n}));
  f.s->stage_task(f.task({sel, red}));
  EXPECT_EQ(f.s->report.new_.n_expected, 1u);
  EXPECT_EQ(f.s->report.selected.n_expected, 1u);
  EXPECT_EQ(f.s->report.redundant.n_expected, 1u);
  EXPECT_EQ(f.s->report.n_total, 3u);
  EXPECT_TRUE(f.s->reconcile_deadline.has_value());
  // Copied by value, and the clock is moved before the next staging, so a deadline that was armed
  // afresh would differ from this one.
  const Mono deadline = *f.s->reconcile_deadline;
  f.clock->advance(200ms);
  // The same definition with attempt 2 raises the retry counters only; n_expected and the class
  // stay as they were.
  f.s->stage_task(f.task({n}, 1s, 2));  // a rerun
  EXPECT_EQ(f.s->report.new_.n_expected, 1u);
  EXPECT_EQ(f.s->report.new_.n_pending_retry, 1u);
  EXPECT_EQ(f.s->report.new_.n_total_retries, 1u);
  EXPECT_EQ(*f.s->reconcile_deadline, deadline) << "an armed deadline never moves";
  // Index 2 is the Regular queue. It holds tasks, not definitions: the two first ones and the
  // rerun.
  EXPECT_EQ(f.s->staged[2].size(), 3u);
  EXPECT_FALSE(f.s->all_finished());
}

TEST(SchedulerFinish, Texts) {
  struct Case {
    const char* label;
    int passed, failed;
    const char* report_error;
    const char* job_error;
    SR result;
  };
  for (const Case& c : {Case{"3 of 10 unfinished", 7, 0, "3 tasks did not finish", "", SR::Failed},
                        Case{"one failure", 9, 1, "", "boom [t1]", SR::Failed},
                        Case{"three failures", 7, 3, "", "3 failed; first: boom [t1]", SR::Failed},
                        Case{"all passed", 10, 0, "", "", SR::Ok}}) {
    SCOPED_TRACE(c.label);
    SchedFixture f(1, 1);
    std::vector<Task*> ts;
    for (int i = 0; i < 10; ++i) ts.push_back(f.task({f.def(fmt::format("t{}", i))}));
    for (Task* t : ts) f.s->stage_task(t);
    // Staging was needed for the expected counts. Emptying it and queueing the tasks on worker 0
    // directly avoids depending on a planning pass.
    f.s->staged = {};
    f.s->add_worker_tasks(0, ts);
    std::vector<SchedulerEvent> evs;
    // t1 .. t{failed} fail, the first `passed` of the others pass.
    int passed = 0;
    for (int i = 0; i < 10; ++i) {
      // Failures start at t1, so the "first" failure named in the job error is not simply the
      // first task. With 7 passed and 3 failed, t1 to t3 fail and t0 and t4 to t9 pass; with 7 and
      // 0, t7 to t9 get no result.
      if (i >= 1 && i <= c.failed) {
        f.s->handle_finished(0, result(f.id(ts[i]), SR::Failed, 1, "boom"), evs);
      } else if (passed < c.passed) {
        ++passed;
        f.s->handle_finished(0, result(f.id(ts[i]), SR::Ok), evs);
      }
    }
    f.s->finish();
    // The two texts are separate: unfinished tasks are reported in report.error and failures in
    // job.error, while either one makes the job result Failed.
    EXPECT_EQ(f.s->report.error, c.report_error);
    EXPECT_EQ(f.s->job.error, c.job_error);
    EXPECT_EQ(f.s->job.result, static_cast<uint8_t>(c.result));
    EXPECT_EQ(f.s->job.num_failures, static_cast<uint64_t>(c.failed));
  }
}

// ---- links: shares, time left, matching

TEST(WorkerLinkTiming, PlanShareAndCurrentTaskLeft) {
  struct Case {
    const char* label;
    nanoseconds a, b;
    nanoseconds at;
    nanoseconds left;
  };
  // The 10 s plan is split 3:1 into 7.5 s and 2.5 s. At 9 s the first subtask is 1.5 s over its
  // share, and that overrun is added to the 2.5 s still to come, which gives 4 s.
  for (const Case& c : {Case{"3 s + 1 s at the start", 3s, 1s, 0s, 10s},
                        Case{"3 s + 1 s, 9 s in: the overrun counts", 3s, 1s, 9s, 4s},
                        Case{"zero times split by count", 0s, 0s, 0s, 10s}}) {
    SCOPED_TRACE(c.label);
    SchedFixture f(1, 1);
    Task* t = f.task({f.def("a", c.a), f.def("b", c.b)}, 10s);
    // With no own times there is no ratio to split by, so each of the two subtasks gets half of
    // the planned 10 s.
    if (c.a == 0s) {
      EXPECT_EQ(t->plan_share(0, 1), 5s);
      EXPECT_EQ(t->plan_share(1, 1), 5s);
    }
    f.s->add_worker_tasks(0, std::vector<Task*>{t});
    f.connect(0);
    // The start message makes the link Active and fixes the start of the current task, so it has
    // to come before the clock is advanced.
    f.poll({worker_message(0, w2s::TaskStarted{f.id(t)})});
    WorkerLink& l = f.s->link(0);
    ASSERT_EQ(l.state, WorkerState::Active);
    f.clock->advance(c.at);
    EXPECT_EQ(l.current_task_left(f.clock->now()), c.left);
    // The task is alone in its queue, so the time left for the queue equals the time left for the
    // task.
    EXPECT_EQ(l.time_left_for_q(QueueId::Regular, f.clock->now()), c.left);
  }
}

TEST(WorkerLinkMatch, SecondSubtask) {
  SchedFixture f(1, 1);
  Task* t = f.task({f.def("a"), f.def("b")});
  f.s->add_worker_tasks(0, std::vector<Task*>{t});
  f.connect(0);
  WorkerLink& l = f.s->link(0);
  EXPECT_EQ(l.handle_started(f.id(t, 0), f.clock->now()), t);
  std::vector<SchedulerEvent> evs;
  // Finishing the first subtask moves the link's expectation on to the second, within the same
  // task.
  f.s->handle_finished(0, result(f.id(t, 0), SR::Ok), evs);
  EXPECT_EQ(t->finished, 1u);
  log::CaptureSink cap;
  // The fixture numbers ids from 0, so id 1 is expected now and a repeated start of id 0 is
  // refused with null and a logged error.
  EXPECT_EQ(l.handle_started(f.id(t, 0), f.clock->now()), nullptr) << "the first subtask is done";
  EXPECT_TRUE(has_line(cap.messages(log::Level::Error),
                       "Worker #0 unexpected item during test start: expected Some(TaskId { id: 1, group_id: None }) "
                       "!= actual 0 left=1"));
  // The refused start must not disturb the position: the right subtask is still accepted
  // afterwards.
  EXPECT_EQ(l.handle_started(f.id(t, 1), f.clock->now()), t);
}

TEST(WorkerLinkSend, ChosenQueueOnly) {
  SchedFixture f(1, 2);
  TaskDef* mo = f.def("main");
  // Only this task leaves the default queue, so the worker has work in two queues at once and has
  // to choose.
  mo->queue = QueueId::MainOnly;
  Task* a = f.task({mo});
  Task* b = f.task({f.def("regular")});
  f.s->add_worker_tasks(0, std::vector<Task*>{a, b});
  f.connect(0);
  EXPECT_EQ(f.last_batch(0), std::vector<TaskId>{f.id(a)}) << "first from the current class after NodeMutex";
  f.poll({worker_message(0, w2s::RequestWork{0})});
  // The state is forced so that sendable() can't be false merely because the worker isn't asking.
  // The reason left is the queue: MainOnly is sent but unfinished, and b waits behind it.
  f.s->link(0).state = WorkerState::RequestedWork;
  EXPECT_FALSE(f.s->link(0).sendable()) << "MainOnly has unfinished items, all sent";
}

// ---- reconnects (mend: partly finished tasks go out with what they have left)

TEST(SchedulerMend, ReconnectResendsOnlyUnfinishedSubtasks) {
  SchedFixture f(1, 1);
  Task* t = f.task({f.def("a"), f.def("b"), f.def("c")});
  Task* u = f.task({f.def("d")});
  f.s->add_worker_tasks(0, std::vector<Task*>{t, u});
  f.connect(0);
  EXPECT_EQ(f.last_batch(0), (std::vector<TaskId>{f.id(t, 0), f.id(t, 1), f.id(t, 2), f.id(u)}));
  // All three events arrive in one batch. No start for "b" is reported, yet the link moved on to
  // it when "a" finished, so the disconnect is charged to "b".
  f.poll({worker_message(0, w2s::TaskStarted{f.id(t, 0)}),
          worker_message(0, w2s::TaskFinished{result(f.id(t, 0), SR::Ok)}), disconnected(hub::ClientKey::worker(0))});
  EXPECT_EQ(f.s->link(0).state, WorkerState::Disconnected);
  EXPECT_EQ(f.defs[1].disconnects, 1u) << "the running subtask's definition counts the disconnect";
  // A different process id stands for the respawned worker; only the worker number ties it to the
  // old link and its queue.
  f.poll({worker_hello(0, process_uuid(100)), worker_message(0, w2s::RequestWork{0})});
  EXPECT_EQ(f.s->link(0).reconnects, 1u);
  f.s->reconcile_vassal(0);
  EXPECT_EQ(f.last_batch(0), (std::vector<TaskId>{f.id(t, 1), f.id(t, 2), f.id(u)}));
  log::CaptureSink cap;
  // The resent list is shorter than the first one, so a start of "b" without a logged error shows
  // that the link's position agrees with what the worker now holds.
  f.poll({worker_message(0, w2s::TaskStarted{f.id(t, 1)})});
  EXPECT_TRUE(cap.messages(log::Level::Error).empty());
  EXPECT_EQ(f.s->link(0).state, WorkerState::Active);
}

// A test that kills its worker every time is resent twice, then counted KILLED; the run goes on.
TEST(SchedulerMend, ThirdDisconnectDuringOneTestCountsItKilled) {
  SchedFixture f(1, 1);
  Task* t = f.task({f.def("crasher")});
  Task* u = f.task({f.def("after")});
  f.s->add_worker_tasks(0, std::vector<Task*>{t, u});
  f.connect(0);
  log::CaptureSink cap;
  // The first round uses the connection made above; later rounds reconnect with a new process.
  // Rounds 1 and 2 only raise the disconnect count, and round 3 makes the scheduler produce the
  // finished event itself.
  for (uint32_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    if (round > 1) {
      f.poll({worker_hello(0, process_uuid(100 + round)), worker_message(0, w2s::RequestWork{0})});
      f.s->reconcile_vassal(0);
      ASSERT_EQ(f.last_batch(0), (std::vector<TaskId>{f.id(t), f.id(u)})) << "resent while under the limit";
    }
    auto evs = f.poll({worker_message(0, w2s::TaskStarted{f.id(t)}), disconnected(hub::ClientKey::worker(0))});
    EXPECT_EQ(f.defs[0].disconnects, round);
    size_t finished = 0;
    for (const SchedulerEvent& e : evs)
      if (const auto* tf = std::get_if<ev::TaskFinished>(&e)) {
        // The event is counted as well as checked, because an early one in round 1 or 2 would
        // carry plausible contents and pass the comparisons on its own.
        ++finished;
        EXPECT_EQ(tf->msg.task_id, f.id(t));
        EXPECT_EQ(tf->msg.span.result, static_cast<uint8_t>(SR::Killed));
        EXPECT_EQ(tf->msg.span.error, "Worker disconnected 3 times while running this test");
      }
    EXPECT_EQ(finished, round == 3 ? 1u : 0u);
  }
  EXPECT_EQ(f.defs[0].result, SR::Killed);
  EXPECT_EQ(f.s->link(0).state, WorkerState::Disconnected) << "a gone worker does not ask for work";
  EXPECT_TRUE(has_line(cap.messages(log::Level::Warning),
                       "Test crasher: Worker disconnected 3 times while running this test, counted as KILLED"));
  // The respawned worker gets only what is left; the run finishes.
  f.poll({worker_hello(0, process_uuid(200)), worker_message(0, w2s::RequestWork{0})});
  f.s->reconcile_vassal(0);
  // The killed test is not sent again although no worker ever reported a result for it.
  EXPECT_EQ(f.last_batch(0), std::vector<TaskId>{f.id(u)});
  f.poll({worker_message(0, w2s::TaskStarted{f.id(u)}), worker_message(0, w2s::TaskFinished{result(f.id(u), SR::Ok)})});
  EXPECT_TRUE(f.s->all_finished());
}

// ---- finished subtasks: flaky and single-attempt rules

TEST(SchedulerFinished, RetryRules) {
  // Each case feeds the results of successive runs of one definition and names the single result
  // that must be counted for it in the end.
  struct Case {
    const char* label;
    bool single_attempt;
    std::vector<SR> results;  // first attempt, then reruns (new task ids)
    SR counted;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"failed then ok: flaky", false, {SR::Failed, SR::Ok}, SR::OkFlaky, "Test t is flaky, fixed on attempt 2"},
      {"ok then failed: flaky", false, {SR::Ok, SR::Failed}, SR::OkFlaky,
       "Test t is flaky, a duplicate run failed after success"},
      {"after flaky an ok stays flaky", false, {SR::Failed, SR::Ok, SR::Ok}, SR::OkFlaky, nullptr},
      {"after flaky a skip replaces it", false, {SR::Failed, SR::Ok, SR::SkippedInCode}, SR::SkippedInCode, nullptr},
      {"single attempt keeps its failure", true, {SR::Failed, SR::Ok}, SR::Failed,
       "Test t allows a single attempt, keeping its failure from a previous run"},
      {"single attempt fails a retried pass", true, {SR::OkFlaky}, SR::Failed,
       "Test t allows a single attempt, failing its pass after a retry"},
      {"result byte above 13 is NOT_SET", false, {static_cast<SR>(14)}, SR::NotSet, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SchedFixture f(1, 1);
    // One baseline and selected, so that all counts land in report.selected.
    TaskDef* d = f.def("t", 1s, 1, true);
    d->single_attempt = c.single_attempt;
    log::CaptureSink cap;
    uint32_t attempt = 1;
    for (SR r : c.results) {
      // Each run is a new task with a new id on the same definition; the definition is what links
      // a rerun to the earlier result.
      Task* t = f.task({d}, 1s, attempt++);
      f.s->stage_task(t);
      // Staging does the counting. The task is then taken out of the staged list and given to the
      // worker directly, so its result can be delivered at once.
      f.s->staged = {};
      f.s->add_worker_tasks(0, std::vector<Task*>{t});
      std::vector<SchedulerEvent> evs;
      f.s->handle_finished(0, result(f.id(t), r, 2'000), evs);
    }
    EXPECT_EQ(d->result, c.counted);
    const SelectResultGroup& g = f.s->report.selected;
    // The whole group is compared, so a class that counted an earlier result must be empty again.
    // Failed then ok leaves one OkFlaky with 2 * 2,000 = 4,000 ns, one retry and nothing under
    // failed.
    SelectResultGroup expect;
    expect.n_expected = 1;
    expect.n_total_retries = c.results.size() - 1;
    expect.class_of(c.counted) = {1, 2'000 * c.results.size()};
    EXPECT_EQ(g, expect) << "counted once, with the time of every run";
    // A null line means that the case makes no claim about the log.
    if (c.line) {
      EXPECT_TRUE(has_line(cap.messages(log::Level::Info), c.line));
    }
  }
}

TEST(SchedulerFinished, FirstFailureNeedsAText) {
  SchedFixture f(1, 1);
  Task* a = f.task({f.def("a")});
  Task* b = f.task({f.def("b")});
  f.s->add_worker_tasks(0, std::vector<Task*>{a, b});
  std::vector<SchedulerEvent> evs;
  // An Error result without text does not become the first failure, because the job error would
  // have nothing to quote; the next failure with a text takes the place.
  f.s->handle_finished(0, result(f.id(a), SR::Error, 1, ""), evs);
  EXPECT_FALSE(f.s->first_failure);
  f.s->handle_finished(0, result(f.id(b), SR::Failed, 1, "assert 1 == 2"), evs);
  ASSERT_TRUE(f.s->first_failure);
  EXPECT_EQ(f.s->first_failure->first->name, "b");
}

TEST(SchedulerFinished, LastResultOfTheQueueAsksForWork) {
  SchedFixture f(1, 1);
  Task* t = f.task({f.def("a")});
  f.s->add_worker_tasks(0, std::vector<Task*>{t});
  f.connect(0);
  // Connecting already made a work request. Both traces of it are cleared so that the checks below
  // can only be met by the finished message.
  f.s->reconcile_deadline.reset();
  f.s->work_requests.clear();
  // The last argument sets request_work in the result, so the worker asks for more without sending
  // a separate message.
  auto evs = f.poll({worker_message(0, w2s::TaskStarted{f.id(t)}),
                     worker_message(0, w2s::TaskFinished{result(f.id(t), SR::Ok, 1, "", true)})});
  EXPECT_EQ(f.s->link(0).state, WorkerState::RequestedWork);
  EXPECT_TRUE(f.s->reconcile_deadline);
  EXPECT_TRUE(f.s->work_requests.contains(0));
  // The position has moved past the only task, which means the queue is used up.
  EXPECT_EQ(f.s->link(0).queue(QueueId::Regular).pos, 1u);
  EXPECT_TRUE(f.s->all_finished());
  ASSERT_EQ(events_of<ev::TaskFinished>(evs).size(), 1u);
}

// Mend: a duplicate result of a task whose rerun is staged says so, so that the test
// scheduler stages no second rerun.
TEST(SchedulerMend, DuplicateOfARescheduledTaskIsMarked) {
  SchedFixture f(1, 1);
  TaskDef* d = f.def("t", 1s, 1, true);
  Task* t = f.task({d});
  f.s->add_worker_tasks(0, std::vector<Task*>{t});
  std::vector<SchedulerEvent> evs;
  f.s->handle_finished(0, result(f.id(t), SR::Failed, 1'000, "x"), evs);
  // Set by hand here, in the place of whoever stages the rerun. The second event must carry the
  // flag as it stands when the duplicate arrives.
  t->rescheduled = true;
  f.s->handle_finished(0, result(f.id(t), SR::Failed, 1'000, "x"), evs);
  const auto fin = events_of<ev::TaskFinished>(evs);
  ASSERT_EQ(fin.size(), 2u);
  EXPECT_FALSE(fin[0]->duplicate);
  EXPECT_FALSE(fin[0]->rescheduled);
  EXPECT_TRUE(fin[1]->duplicate);
  EXPECT_TRUE(fin[1]->rescheduled);
  // Two results of 1,000 ns give one counted failure with 2,000 ns.
  EXPECT_EQ(f.s->report.selected.failed, (TaskResultGroup{1, 2'000})) << "keeps its class, gains the time";
}

TEST(SchedulerFinished, DiscoveryItemRaisesTheBatchTask) {
  SchedFixture f(1, 1);
  Task* batch = f.task({f.def("batch")});
  f.s->add_worker_tasks(0, std::vector<Task*>{batch});
  std::vector<SchedulerEvent> evs;
  // The group id names the batch and the 3 is the item's own number, so the task is found by the
  // group. The item finishing does not finish the batch.
  f.s->handle_finished(0, result(TaskId{3, f.id(batch).id}, SR::Ok), evs);
  const auto fin = events_of<ev::TaskFinished>(evs);
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_EQ(fin[0]->task, batch);
  EXPECT_EQ(f.s->report.new_, SelectResultGroup{}) << "nothing counted";
  EXPECT_FALSE(f.s->all_finished());
}

// Mend: task ids, batches and worker numbers from a peer never reach a fatal check.
TEST(SchedulerMend, UnknownIdsFromPeersAreDropped) {
  SchedFixture f(1, 2);
  Task* t = f.task({f.def("a")});
  f.s->add_worker_tasks(0, std::vector<Task*>{t});
  f.connect(0);
  f.connect(1);
  log::CaptureSink cap;
  // Worker 0 sends an unknown result and worker 1 an unknown start, so both message paths are
  // covered. Each costs its sender the connection and raises no event.
  auto evs = f.poll({worker_message(0, w2s::TaskFinished{result(TaskId{999, std::nullopt}, SR::Ok)}),
                     worker_message(1, w2s::TaskStarted{TaskId{77, std::nullopt}})});
  EXPECT_TRUE(evs.empty());
  EXPECT_EQ(f.s->link(0).state, WorkerState::Disconnected);
  EXPECT_EQ(f.s->link(1).state, WorkerState::Disconnected);
  EXPECT_EQ(f.hub->closed.size(), 2u);
  EXPECT_TRUE(has_line(cap.messages(log::Level::Error), "Worker #0 sent a result of unknown task 999; dropped, closing the worker"));
  EXPECT_TRUE(has_line(cap.messages(log::Level::Error), "Worker #1 sent a start of unknown task 77; dropped, closing the worker"));

  // A vassal relays a result of an unknown batch, then one for a worker nobody registered.
  f.connect(0);
  // Called directly, as for relayed results, with a group that matches no batch. The event list is
  // reused from above and must stay empty through both calls.
  f.s->handle_finished(0, result(TaskId{1, 555}, SR::Ok), evs);
  f.s->handle_finished(42, result(f.id(t), SR::Ok), evs);
  EXPECT_TRUE(evs.empty());
  EXPECT_EQ(f.s->link(0).state, WorkerState::Disconnected);
  // The result for "a" named an unregistered worker and was dropped, so the task still has to be
  // run.
  EXPECT_TRUE(f.s->is_unfinished(f.id(t)));
  EXPECT_TRUE(has_line(cap.messages(log::Level::Error), "Result of task 0 for unknown worker #42 dropped"));

  // A batch of results whose first names an unknown task: the worker is closed and the rest
  // of its message goes with it (no work request revives the link). This is the third close
  // while "a" was sent: it is counted KILLED, as a test that keeps killing its worker.
  f.connect(0);
  w2s::FinishedBatch fb;
  fb.results = {result(TaskId{999, std::nullopt}, SR::Ok), result(f.id(t), SR::Ok)};
  fb.request_work = true;
  evs = f.poll({worker_message(0, fb)});
  // The single event is the Killed one. The Ok for the same task later in the batch must not
  // appear.
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(std::get<ev::TaskFinished>(evs[0]).msg.span.result, static_cast<uint8_t>(SR::Killed));
  EXPECT_EQ(f.s->link(0).state, WorkerState::Disconnected);
  EXPECT_FALSE(f.s->work_requests.contains(0));
}

// ---- the poll loop

TEST(SchedulerPoll, Hellos) {
  {
    SCOPED_TRACE("undecodable hello data: no reply, no change");
    SchedFixture f(1, 1);
    log::CaptureSink cap;
    // The bytes don't decode as hello data. The link stays as it was and exactly one error is
    // logged.
    auto evs = f.poll({hello_event(hub::ClientKey::worker(0), process_uuid(1), {0xff, 0xff})});
    EXPECT_TRUE(evs.empty());
    EXPECT_TRUE(f.hub->sent.empty());
    EXPECT_EQ(f.s->link(0).state, WorkerState::NotConnected);
    ASSERT_EQ(cap.messages(log::Level::Error).size(), 1u);
    EXPECT_TRUE(cap.messages(log::Level::Error)[0].starts_with("Invalid hello data from worker #0: "));
  }
  {
    SCOPED_TRACE("a worker never registered gets a link");
    SchedFixture f(1, 1);
    log::CaptureSink cap;
    // The fixture registered worker 0 only, so number 5 is new. Its link takes the client type
    // from the hello.
    auto evs = f.poll({worker_hello(5, process_uuid(5), ClientType::Python)});
    ASSERT_EQ(events_of<ev::Hello>(evs).size(), 1u);
    ASSERT_NE(f.s->find_link(5), nullptr);
    EXPECT_EQ(f.s->link(5).client_type, ClientType::Python);
    EXPECT_EQ(f.s->link(5).state, WorkerState::PendingWorkRequest);
    EXPECT_TRUE(has_line(cap.messages(), "new Python worker #5 connected, tid=t105 addr=127.0.0.1:1"));
  }
  {
    SCOPED_TRACE("another client type: reply, nothing else");
    SchedFixture f(1, 1);
    log::CaptureSink cap;
    // Workers are registered as Pytest, so a Native hello conflicts. The hub still gets one reply,
    // but the link must not count as connected.
    auto evs = f.poll({worker_hello(0, process_uuid(1), ClientType::Native)});
    EXPECT_TRUE(evs.empty());
    EXPECT_EQ(f.hub->sent.size(), 1u);
    EXPECT_EQ(f.s->link(0).state, WorkerState::NotConnected);
    EXPECT_TRUE(has_line(cap.messages(log::Level::Error),
                         "Worker #0 reconnected with different type: old=Pytest new=Native"));
  }
  {
    SCOPED_TRACE("a second hello of an active worker resets it");
    SchedFixture f(1, 1);
    Task* t = f.task({f.def("a")});
    f.s->add_worker_tasks(0, std::vector<Task*>{t});
    f.connect(0);
    f.poll({worker_message(0, w2s::TaskStarted{f.id(t)})});
    log::CaptureSink cap;
    // No disconnect came before this hello. That is why reconnects stays 0 below, unlike a hello
    // after a disconnect, while the sent position goes back so that the task is sent again.
    auto evs = f.poll({worker_hello(0, process_uuid(2))});
    EXPECT_EQ(events_of<ev::Hello>(evs).size(), 1u);
    EXPECT_TRUE(has_line(cap.messages(log::Level::Error), "worker #0 connected but was already connected, state=Active"));
    EXPECT_EQ(f.s->link(0).state, WorkerState::PendingWorkRequest);
    EXPECT_EQ(f.s->link(0).reconnects, 0u);
    EXPECT_EQ(f.s->link(0).queue(QueueId::Regular).sent_pos, 0u) << "the unstarted item is unsent again";
    EXPECT_EQ(f.s->link(0).process, process_uuid(2));
  }
  {
    SCOPED_TRACE("a vassal and an application session are recorded");
    SchedFixture f(1, 1);
    // Vassals and application sessions are kept in the clients map, not as worker links, so the
    // checks go through that map and through the process a later send is addressed to.
    const Uuid app = Uuid::from_u64_pair(9, 9);
    SchedHelloData h;
    auto evs = f.poll({hello_event(hub::ClientKey::vassal(0), process_uuid(7), h.encode()),
                       hello_event(hub::ClientKey::app_session(app), process_uuid(8), h.encode())});
    EXPECT_EQ(events_of<ev::Hello>(evs).size(), 2u);
    EXPECT_EQ(f.s->clients.at(hub::ClientKey::vassal(0)), process_uuid(7));
    f.s->send(hub::ClientKey::app_session(app), s2w::Ext{{1}});
    EXPECT_EQ(f.hub->sent.back().process, process_uuid(8));
    evs = f.poll({disconnected(hub::ClientKey::vassal(0), "gone")});
    ASSERT_EQ(events_of<ev::ClientGone>(evs).size(), 1u);
    // The entry is removed on disconnect, whereas a worker's link stays and only changes its
    // state.
    EXPECT_FALSE(f.s->clients.contains(hub::ClientKey::vassal(0)));
  }
}

TEST(SchedulerPoll, ThreeInitFailures) {
  SchedFixture f(1, 3);
  // Worker 1 fails before worker 0 in the batch, so the job error shows that arrival order
  // decides, not the worker number.
  auto evs = f.poll({worker_hello(0, process_uuid(0)), worker_hello(1, process_uuid(1)),
                     worker_hello(2, process_uuid(2)), worker_message(1, w2s::InitFailed{"no module foo"}),
                     worker_message(0, w2s::InitFailed{"no module bar"})});
  EXPECT_EQ(events_of<ev::Hello>(evs).size(), 3u);
  EXPECT_EQ(f.s->link(1).state, WorkerState::Failed);
  EXPECT_EQ(f.s->job.error, "no module foo");
  // With the third failure no worker is left, and poll throws instead of returning events. The
  // message still quotes the first failure.
  hub::PollEvent last = worker_message(2, w2s::InitFailed{"x"});
  f.hub->push({last});
  try {
    f.s->poll(0ns, f.reply);
    FAIL() << "expected WorkersFailed";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::WorkersFailed);
    EXPECT_EQ(e.message(), "All workers failed to initialize: no module foo");
  }
  EXPECT_EQ(f.s->job.result, static_cast<uint8_t>(SR::Error));
}

TEST(SchedulerPoll, FinishedBatch) {
  for (bool with_ext : {false, true}) {
    SCOPED_TRACE(with_ext ? "with ext" : "empty ext");
    SchedFixture f(1, 1);
    Task* a = f.task({f.def("a")});
    Task* b = f.task({f.def("b")});
    f.s->add_worker_tasks(0, std::vector<Task*>{a, b});
    f.connect(0);
    w2s::FinishedBatch fb;
    fb.results = {result(f.id(a), SR::Ok), result(f.id(b), SR::Ok)};
    // Extra bytes are passed on as one Message event; an empty ext must not cause one.
    if (with_ext) fb.ext = {7, 7};
    fb.request_work = true;
    // Only "a" was reported as started. The batch finishes both, so a result is accepted for a
    // task without a start of its own.
    auto evs = f.poll({worker_message(0, w2s::TaskStarted{f.id(a)}), worker_message(0, fb)});
    EXPECT_EQ(events_of<ev::TaskFinished>(evs).size(), 2u);
    EXPECT_EQ(events_of<ev::Message>(evs).size(), with_ext ? 1u : 0u);
    EXPECT_EQ(f.s->link(0).state, WorkerState::RequestedWork);
    EXPECT_TRUE(f.s->work_requests.contains(0));
  }
}

TEST(SchedulerPoll, Disconnects) {
  {
    SCOPED_TRACE("nothing left: no warning, no planning pass");
    SchedFixture f(1, 1);
    f.connect(0);
    // Resets what connecting left behind; the worker has no queued tasks in this case.
    f.s->reconcile_deadline.reset();
    f.s->work_requests.clear();
    log::CaptureSink cap;
    auto evs = f.poll({disconnected(hub::ClientKey::worker(0), "eof")});
    ASSERT_EQ(events_of<ev::ClientGone>(evs).size(), 1u);
    EXPECT_EQ(events_of<ev::ClientGone>(evs)[0]->reason, "eof");
    EXPECT_TRUE(cap.messages(log::Level::Warning).empty());
    EXPECT_EQ(f.s->link(0).state, WorkerState::Disconnected);
  }
  {
    SCOPED_TRACE("items left: a warning naming the running test");
    SchedFixture f(1, 1);
    Task* t = f.task({f.def("t::a")});
    // The count in the warning includes the running test: "t::a" started and "t::b" waiting make
    // 2.
    f.s->add_worker_tasks(0, std::vector<Task*>{t, f.task({f.def("t::b")})});
    f.connect(0);
    log::CaptureSink cap;
    f.poll({worker_message(0, w2s::TaskStarted{f.id(t)}), disconnected(hub::ClientKey::worker(0))});
    EXPECT_TRUE(has_line(cap.messages(log::Level::Warning),
                         "Worker #0 disconnected with 2 unfinished tasks, last started=t::a"));
    EXPECT_EQ(f.defs[0].disconnects, 1u);
  }
  {
    SCOPED_TRACE("a worker whose hello was dropped");
    SchedFixture f(1, 1);
    // Worker 9 has no link. The event is still passed on, so callers must not assume a link exists
    // for each client that goes away.
    auto evs = f.poll({disconnected(hub::ClientKey::worker(9))});
    EXPECT_EQ(events_of<ev::ClientGone>(evs).size(), 1u);
  }
}

TEST(SchedulerPoll, RecyclingKeepsQueuesAndProcess) {
  SchedFixture f(1, 1);
  Task* t = f.task({f.def("a")});
  f.s->add_worker_tasks(0, std::vector<Task*>{t});
  f.connect(0);
  log::CaptureSink cap;
  // Recycling is an announced exit: it is logged at Info, and the link becomes Disconnected before
  // the hub reports any disconnect.
  f.poll({worker_message(0, w2s::Recycling{})});
  EXPECT_TRUE(has_line(cap.messages(log::Level::Info), "Worker #0 recycling, will reconnect"));
  EXPECT_EQ(f.s->link(0).state, WorkerState::Disconnected);
  // The old process stays recorded until the next hello replaces it.
  EXPECT_TRUE(f.s->link(0).process);
  f.poll({worker_hello(0, process_uuid(50)), worker_message(0, w2s::RequestWork{0})});
  f.s->reconcile_vassal(0);
  // The task was sent to the old process but not started, so it goes out again, now addressed to
  // the new one.
  EXPECT_EQ(f.last_batch(0), std::vector<TaskId>{f.id(t)});
  EXPECT_EQ(f.hub->sent.back().process, process_uuid(50));
}

// Mend: one undecodable message in the hub's batch costs nothing else of it.
TEST(SchedulerMend, GarbageFromOneWorkerKeepsTheOthersResults) {
  SchedFixture f(1, 3);
  Task* a = f.task({f.def("a")});
  Task* c = f.task({f.def("c")});
  f.s->add_worker_tasks(0, std::vector<Task*>{a});
  f.s->add_worker_tasks(2, std::vector<Task*>{c});
  for (uint64_t w : {0, 1, 2}) f.connect(w);
  log::CaptureSink cap;
  // The undecodable message sits between two good ones, so the second result shows that reading
  // went on past it.
  auto evs = f.poll({worker_message(0, w2s::TaskFinished{result(f.id(a), SR::Ok)}),
                     raw_message(hub::ClientKey::worker(1), {9, 9, 9}),
                     worker_message(2, w2s::TaskFinished{result(f.id(c), SR::Ok)})});
  const auto fin = events_of<ev::TaskFinished>(evs);
  ASSERT_EQ(fin.size(), 2u);
  EXPECT_EQ(fin[0]->task, a);
  EXPECT_EQ(fin[1]->task, c);
  EXPECT_EQ(f.s->link(1).state, WorkerState::Disconnected) << "the sender of garbage is closed";
  EXPECT_EQ(f.hub->closed.size(), 1u);
  EXPECT_FALSE(cap.messages(log::Level::Error).empty()) << "logged at once";
  // The decoding error is held back: the first poll returns the events it gathered, the next one
  // throws, and the one after that is normal again.
  try {
    f.s->poll(0ns, f.reply);
    FAIL() << "the error comes with the next call";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::Other);
    EXPECT_TRUE(e.message().starts_with("reading worker2sched msg: ")) << e.message();
  }
  EXPECT_TRUE(f.s->poll(0ns, f.reply).empty()) << "and only once";
}

TEST(SchedulerPoll, HubErrors) {
  SchedFixture f(1, 1);
  // An interrupted poll is not an error while no termination is flagged, so it yields an empty
  // list. Other hub errors are logged once and thrown as MsgBus.
  f.hub->fail_next_poll(hub::Error::io(IoErrorKind::Interrupted, "EINTR"));
  EXPECT_TRUE(f.s->poll(0ns, f.reply).empty());
  f.hub->fail_next_poll(hub::Error::io(IoErrorKind::Other, "broken"));
  log::CaptureSink cap;
  try {
    f.s->poll(0ns, f.reply);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::MsgBus);
  }
  EXPECT_EQ(cap.messages(log::Level::Error).size(), 1u);
}

TEST(SchedulerPoll, Signaled) {
  // The three cases cover a signal with a name, a number without a name, and a termination without
  // any signal, which leaves the job error empty.
  for (auto [sig, name, text] : {std::tuple<std::optional<int>, std::optional<std::string>, const char*>{
                                     15, "SIGTERM", "Killed by SIGTERM (15)"},
                                 {99, std::nullopt, "Killed by unknown (99)"},
                                 {std::nullopt, std::nullopt, ""}}) {
    SCOPED_TRACE(text);
    auto term = std::make_shared<FakeTermination>();
    SchedulerArgs a;
    a.seams.crash = term;
    // Declared before the fixture and captured by reference, so it outlives the scheduler that
    // holds the callback.
    std::optional<uint8_t> closed_with;
    a.seams.close_trace = [&](uint8_t r) { closed_with = r; };
    SchedFixture f(1, 1, std::move(a));
    // The same interruption is harmless as long as the termination flag is unset; only after the
    // flag is raised does poll throw Signaled.
    f.hub->fail_next_poll(hub::Error::io(IoErrorKind::Interrupted, "EINTR"));
    EXPECT_TRUE(f.s->poll(std::nullopt, f.reply).empty());
    term->terminated = true;
    term->signal = sig;
    term->name = name;
    try {
      f.s->poll(std::nullopt, f.reply);
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::Signaled);
    }
    // finish() settles the job result as Killed, so it has to run before shutdown(), which hands
    // the result to close_trace.
    f.s->finish();
    EXPECT_EQ(f.s->job.result, static_cast<uint8_t>(SR::Killed));
    EXPECT_EQ(f.s->job.error, text);
    f.s->shutdown();
    env::clear_services_deadline();  // the signal gave the services a deadline
    EXPECT_TRUE(f.hub->shut_down);
    EXPECT_EQ(closed_with, static_cast<uint8_t>(SR::Killed));
  }
}

TEST(SchedulerSend, WithoutProcessClosesTheWorker) {
  SchedFixture f(1, 2);
  log::CaptureSink cap;
  try {
    // Worker 1 has a link but has not connected, so there is no process to address. The failed
    // send throws and also closes the link.
    f.s->send(hub::ClientKey::worker(1), Sched2WorkerMsg(s2w::StealWork{1}));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::MsgBus);
  }
  EXPECT_TRUE(has_line(cap.messages(log::Level::Error),
                       "Error sending message to worker #1: IO error: no process connected as worker #1"));
  EXPECT_EQ(f.s->link(1).state, WorkerState::Disconnected);

  f.connect(0);
  // Now the worker is connected and the hub itself refuses the send. The outcome for the caller
  // and the link is the same.
  f.hub->failing_workers.insert(0);
  EXPECT_THROW(f.s->send(hub::ClientKey::worker(0), Sched2WorkerMsg(s2w::Ext{{}})), Error);
  EXPECT_EQ(f.s->link(0).state, WorkerState::Disconnected);
}

TEST(SchedulerSend, FailedBatchSendMarksDisconnected) {
  SchedFixture f(1, 1);
  f.s->add_worker_tasks(0, std::vector<Task*>{f.task({f.def("a")})});
  // The hello goes in alone so that the failure can be scripted before the work request triggers
  // the first batch.
  f.poll({worker_hello(0, process_uuid(0))});
  f.hub->failing_workers.insert(0);
  log::CaptureSink cap;
  // The request sends the queue planned for the worker at once.
  f.poll({worker_message(0, w2s::RequestWork{0})});
  EXPECT_EQ(f.s->link(0).state, WorkerState::Disconnected);
  EXPECT_TRUE(has_line(cap.messages(log::Level::Error),
                       "Worker #0 send failed, marking disconnected: IO error: scripted send failure"));
  EXPECT_EQ(f.hub->closed.size(), 1u);
  // A batch that failed to go out must not count as sent, or its task would be skipped when the
  // worker reconnects. Unlike a direct send, this path does not throw out of poll.
  EXPECT_EQ(f.s->link(0).queue(QueueId::Regular).sent_pos, 0u);
}

TEST(SchedulerInit, FinishInitSendsFirstQueuesAndSetsTheStart) {
  // Two workers per node put worker 0 on node 0 and worker 3 on node 1, so the first queues must
  // go out on both nodes.
  SchedFixture f(2, 2);
  f.s->estimated_duration = 30s;
  // The 5 s already spent are added to the estimated 30 s, which gives the eta of 35 s checked
  // below.
  f.s->job.start_time = f.clock->utc_now() - 5s;
  Task* a = f.task({f.def("a")});
  Task* b = f.task({f.def("b")});
  f.s->add_worker_tasks(0, std::vector<Task*>{a});
  f.s->add_worker_tasks(3, std::vector<Task*>{b});
  f.poll({worker_hello(0, process_uuid(0)), worker_message(0, w2s::RequestWork{0}), worker_hello(3, process_uuid(3)),
          worker_message(3, w2s::RequestWork{0})});
  f.s->finish_init();
  EXPECT_EQ(f.last_batch(0), std::vector<TaskId>{f.id(a)});
  EXPECT_EQ(f.last_batch(3), std::vector<TaskId>{f.id(b)});
  EXPECT_EQ(f.s->report.eta, 35s);
  const auto start = f.s->report.run_start_time;
  f.clock->advance(1s);
  // A second call after the clock has moved must keep the first start time.
  f.s->finish_init();
  EXPECT_EQ(f.s->report.run_start_time, start);
}

}  // namespace
}  // namespace vorn::scheduler::testing
