// The test model: per-baseline marks, fixture-aware plan times, worker tasks and the planner.
#include <gtest/gtest.h>

#include <limits>

#include "run/test_planner.h"
#include "run/test_registry.h"

namespace vorn::run {
namespace {

using namespace std::chrono_literals;
using pgraph::JobRef;
using pgraph::SpanResult;
using scheduler::QueueId;

// Checks the figures that planning rests on, with definitions built by hand in a fresh registry
// for each test. The helper here interns the module and class, fixes the package and sets a zero
// time-out. Inserting a definition also enters its task in the registry's task map, where the
// planner looks tasks up by address, so tasks and planner must share one registry. Two of the
// planner tests split the same task list in two ways and compare the plans; they pass false for
// commit so that the first split leaves nothing behind for the second.
TestDef* add(TestRegistry& r, std::string id, std::string_view module, std::string_view cls,
             nanoseconds expected, std::vector<const TestFixture*> fixtures = {}, QueueId q = QueueId::Regular) {
  return r.insert(TestDef::new_raw(std::move(id), r.intern(module), r.intern("pkg"), r.intern(cls), expected,
                                   std::move(fixtures), q, 0s));
}

// One task per definition, and the pointer list the planners take.
struct TaskList {
  std::vector<scheduler::Task> tasks;
  std::vector<scheduler::Task*> ptrs;
  explicit TaskList(const std::vector<scheduler::TaskDef*>& defs) {
    tasks.reserve(defs.size());
    for (scheduler::TaskDef* d : defs) tasks.push_back(scheduler::Task::create(d, {scheduler::Subtask{d, {}}}));
    // Pointers are taken in a second pass, once the vector has stopped growing; a copied list
    // would still point into the tasks of the first.
    for (auto& t : tasks) ptrs.push_back(&t);
  }
};

TEST(TestRegistry, MarksCountOncePerBaseline) {
  TestRegistry r;
  JobRef a, b;
  TestDef* t = add(r, "t.py::test_a", "t.py", "", 1s);
  t->add_baseline(&a, SpanResult::Ok);
  t->add_baseline(&b, SpanResult::Ok);
  t->task_def.select.n_baselines = 2;

  r.mark_required("t.py::test_a", a, "first", true);
  r.mark_required("t.py::test_a", a, "second", true);
  r.mark_required("t.py::test_a", a, "third", false);
  r.mark_required("t.py::test_a", b, "from b", false);
  // An id the registry does not know is passed over, unlike a known test with no entry for the
  // job, which ends the process.
  r.mark_required("t.py::unknown", a, "ignored", true);
  // A reference, so the checks after mark_selected see its changes through the same name.
  const auto& s = t->task_def.select;
  // Three marks came from a and one from b, but a job adds a reason and a requirement on its first
  // mark alone, so "second" and "third" leave no text here.
  EXPECT_EQ(s.reasons, (std::vector<std::string>{"first", "from b"}));
  EXPECT_EQ(s.n_required, 2);
  // The highest hit count of a single baseline: a has 3 and b has 1.
  EXPECT_EQ(s.max_marks, 3u);
  EXPECT_EQ(t->baseline(&a)->hits, 3u);
  // Three of the five calls pass true; the one for the unknown id drops out, which leaves 2.
  EXPECT_EQ(r.required_marks, 2u);  // only the marks that took a reusable span
  EXPECT_FALSE(s.selected);

  r.mark_selected("t.py::test_a", b, "Test failed in baseline");
  EXPECT_TRUE(s.selected);
  EXPECT_EQ(s.reasons.back(), "Test failed in baseline");
  // Selecting the test through b is not counted as a hit, so the 1 from mark_required stands.
  EXPECT_EQ(t->baseline(&b)->hits, 1u);
}

TEST(TestRegistryDeathTest, MarkWithoutBaselineEntry) {
  TestRegistry r;
  JobRef a;
  add(r, "t.py::test_a", "t.py", "", 1s);
  // The test is known but add_baseline was not called for this job, so the mark has no counter to
  // raise and the process ends with this message.
  EXPECT_DEATH(r.mark_required("t.py::test_a", a, "x", true), "baseline_hits missing for job");
}

TEST(TestRegistry, FixturesAndTaskDefs) {
  TestRegistry r;
  TestFixture& f = r.add_fixture("db", 2s, FixtureScope::Session);
  EXPECT_EQ(&r.add_fixture("db", 9s, FixtureScope::Function), &f);  // the first insertion wins
  EXPECT_EQ(f.duration, 2s);
  TestDef* t = add(r, "a.py::t", "a.py", "", 1s, {&f});
  EXPECT_EQ(t->task_def.fixture_time, 2s);
  EXPECT_EQ(t->task_def.name, "a.py::t");
  // The map is keyed by the address of the task_def inside the stored definition, the same pointer
  // a scheduler task carries.
  ASSERT_EQ(r.test_tasks.count(&t->task_def), 1u);
  EXPECT_EQ(std::get<TestTaskTest>(r.test_tasks.at(&t->task_def)->v).test, t);
  // Compares addresses, not text: equal strings must share one stored copy.
  EXPECT_EQ(r.intern("x").data(), r.intern(std::string("x")).data());
}

TEST(TestDef, StoredDurationsNeverOverflow) {
  // Durations come from stored baselines: a huge one used to stop the process in the sum.
  TestRegistry r;
  // About 292 years in signed 64-bit nanoseconds, so adding even one nanosecond more would
  // overflow.
  constexpr nanoseconds huge = nanoseconds::max();
  const TestFixture& f1 = r.add_fixture("f1", huge, FixtureScope::Function);
  const TestFixture& f2 = r.add_fixture("f2", huge, FixtureScope::Function);
  TestDef* t = add(r, "a.py::t", "a.py", "", huge, {&f1, &f2});
  // Each duration is capped at 24 h before the sum: 24 + 24 for the two fixtures and 24 for the
  // test itself make 72.
  EXPECT_EQ(t->task_def.fixture_time, 48h);
  EXPECT_EQ(t->task_def.own_time, 24h);
  EXPECT_EQ(t->task_def.max_expected_time(), 72h);
  const TestFixture neg{"neg", -5s, FixtureScope::Function};
  TestDef* n = add(r, "a.py::n", "a.py", "", -1s, {&neg});
  // Negative times count as zero instead of shortening a plan: -1 s and -5 s give 0 s, not -6 s.
  EXPECT_EQ(n->task_def.max_expected_time(), 0s);

  // Even at the capped 24 h, 200000 members come to about 1.7e19 ns, past the signed 64-bit limit
  // of about 9.2e18. A plain sum would wrap to a negative number, which the check for more than 0
  // s catches.
  std::vector<TestDef*> many(200000, t);
  const TestGroupDef g = TestGroupDef::create("g", many);
  EXPECT_GT(g.task_def.max_expected_time(), 0s);
  FixturePlanState st;
  EXPECT_EQ(t->plan_time(st), 72h);
}

TEST(TestDef, PlanTimeCountsSharedFixturesOncePerWorker) {
  TestRegistry r;
  const TestFixture& fn = r.add_fixture("fn", 1s, FixtureScope::Function);
  const TestFixture& cls = r.add_fixture("cls", 10s, FixtureScope::Class);
  const TestFixture& mod = r.add_fixture("mod", 100s, FixtureScope::Module);
  const TestFixture& sess = r.add_fixture("sess", 1000s, FixtureScope::Session);
  // The fixture times differ by powers of ten, so the digits of a sum show which fixtures were
  // charged: 111 s means fn, cls and mod but not sess.
  std::vector<const TestFixture*> all{&fn, &cls, &mod, &sess};
  TestDef* a1 = add(r, "a.py::A::t1", "a.py", "A", 1ms, all);
  TestDef* a2 = add(r, "a.py::A::t2", "a.py", "A", 1ms, all);
  TestDef* b1 = add(r, "a.py::B::t1", "a.py", "B", 1ms, all);
  TestDef* c1 = add(r, "c.py::t1", "c.py", "", 1ms, all);

  FixturePlanState st;
  EXPECT_EQ(a1->plan_time(st), 1111s + 1ms);  // everything is new
  EXPECT_EQ(a2->plan_time(st), 1s + 1ms);     // only the function fixture again
  EXPECT_EQ(b1->plan_time(st), 11s + 1ms);    // another class
  EXPECT_EQ(c1->plan_time(st), 111s + 1ms);   // another module (and class)
  st.reset();
  EXPECT_EQ(c1->plan_time(st), 1111s + 1ms);

  // A group sums its members with one state; a discovery batch starts afresh.
  const TestTaskDef group{TestTaskGroup{TestGroupDef::create("g", {a1, a2})}};
  st.reset();
  // a1 pays 1111 s + 1 ms, then a2 pays 1 s + 1 ms because its class, module and session fixtures
  // are already up.
  EXPECT_EQ(group.plan_time(st), 1112s + 2ms);
  const TestTaskDef disc{TestTaskDiscovery{TestGroupDef::create("d", {a1, a2})}};
  // No reset comes before this call, so the state still holds the group's fixtures; the batch must
  // charge both members in full all the same.
  EXPECT_EQ(disc.plan_time(st), 2 * (1111s + 1ms));
  // The batch also leaves the state empty, so whatever is planned after it on that worker pays for
  // its fixtures again.
  EXPECT_EQ(st.last, nullptr);
  EXPECT_TRUE(st.fixtures.empty());
}

TEST(TestDef, GroupTakesSmallestQueueAndSummedTime) {
  TestRegistry r;
  TestDef* a = add(r, "a", "m.py", "", 2s, {}, QueueId::Regular);
  TestDef* b = add(r, "b", "m.py", "", 3s, {}, QueueId::NodeMutex);
  TestDef* c = add(r, "c", "m.py", "", 4s, {}, QueueId::MainOnly);
  const TestGroupDef g = TestGroupDef::create("group:db", {a, b, c});
  // The lowest queue value among the members decides, not the first or last member; b in the
  // middle supplies it.
  EXPECT_EQ(g.task_def.queue, QueueId::NodeMutex);
  EXPECT_EQ(g.task_def.own_time, 9s);
  EXPECT_EQ(g.task_def.fixture_time, 0s);
  EXPECT_FALSE(g.task_def.single_attempt);
}

TEST(TestDef, WorkerTaskAttempts) {
  TestRegistry r;
  TestDef* t = add(r, "a.py::t", "a.py", "", 1s);
  t->timeout = 7s;
  t->task_def.select.reasons = {"why"};
  struct Case {
    std::optional<uint8_t> max_runs;
    uint32_t attempt;
    uint8_t want;
  };
  // A set max_runs is passed through as the attempt limit. Without one, the first attempt gets a
  // limit of 2 and later attempts a limit of 1, so a rerun is not retried inside the worker.
  for (const Case& c : {Case{std::nullopt, 1, 2}, Case{std::nullopt, 2, 1}, Case{std::nullopt, 3, 1},
                        Case{uint8_t{5}, 1, 5}, Case{uint8_t{1}, 1, 1}}) {
    t->max_runs = c.max_runs;
    const scheduler::WorkerTask w = t->create_worker_task({9, std::nullopt}, 2, 2, c.attempt);
    EXPECT_EQ(w.max_attempts, c.want) << c.attempt;
    EXPECT_EQ(w.kind, scheduler::WorkerTaskKind::Test);
    EXPECT_EQ(w.name, "a.py::t");
    EXPECT_EQ(w.task_id.id, 9u);
    EXPECT_EQ(w.attempt, c.attempt);
    EXPECT_EQ(w.timeout, 7s);
    EXPECT_EQ(w.select.reasons, std::vector<std::string>{"why"});
    EXPECT_TRUE(w.items.empty());
  }
}

TEST(TestWorkPlanner, SharedSetupPaidOncePerWorker) {
  // Ten tests of one module share a 10 s module fixture: packed per worker, the fixture is
  // paid once on each, where the plain planner charges it to every test.
  TestRegistry r;
  const TestFixture& mod = r.add_fixture("mod", 10s, FixtureScope::Module);
  std::vector<scheduler::TaskDef*> defs;
  for (int i = 0; i < 10; ++i) defs.push_back(&add(r, fmt::format("m.py::t{}", i), "m.py", "", 1s, {&mod})->task_def);
  TaskList list(defs);
  const auto& ptrs = list.ptrs;

  scheduler::RangesPlan fixture_plan;
  fixture_plan.set_workers(2);
  TestWorkPlanner(r.test_tasks).split(fixture_plan, ptrs, 1ms, false);
  scheduler::RangesPlan plain_plan;
  plain_plan.set_workers(2);
  scheduler::BisectPlanner().split(plain_plan, ptrs, 1ms, false);

  // The even split costs 5 x 1 s + 10 s = 15 s a worker; a split of 6 and 4 ends at 16 s and 14 s
  // and still passes.
  EXPECT_LE(fixture_plan.max_end, 16s);  // 5 tests + one fixture each side, within the tolerance
  // Here each test costs 1 s + 10 s, 110 s together, so two workers cannot both end before 55 s.
  EXPECT_GE(plain_plan.max_end, 55s);
}

}  // namespace
}  // namespace vorn::run

namespace vorn::run {
namespace {

TEST(TestWorkPlanner, ThreeTasksTwoWorkers) {
  TestRegistry r;
  std::vector<scheduler::TaskDef*> defs;
  for (int i = 0; i < 3; ++i) defs.push_back(&add(r, fmt::format("t{}", i), "m.py", "", 4s)->task_def);
  TaskList list(defs);
  const auto& ptrs = list.ptrs;
  auto& tasks = list.tasks;
  scheduler::RangesPlan plan;
  plan.set_workers(2);
  TestWorkPlanner(r.test_tasks).split(plan, ptrs, 500ms, false);
  // Tasks are not cut, so 12 s over two workers comes out as 8 s and 4 s, not 6 s each.
  EXPECT_EQ(plan.max_end, 8s);
  EXPECT_EQ(plan.total, 12s);
  EXPECT_EQ(plan.assigned, 2u);
  // Ranges are half-open: tasks 0 and 1 go to the first worker and the second starts at task 2.
  EXPECT_EQ(plan.ranges[0].end, 2u);
  EXPECT_EQ(plan.ranges[1].start, 2u);
  for (auto& t : tasks) EXPECT_EQ(t.planned, 0s);  // not committed
}

TEST(TestWorkPlannerDeathTest, ForeignTask) {
  TestRegistry r;
  scheduler::TaskDef def;
  def.name = "foreign";
  scheduler::Task task = scheduler::Task::create(&def, {scheduler::Subtask{&def, {}}});
  scheduler::Task* p = &task;
  scheduler::RangesPlan plan;
  plan.set_workers(1);
  // This definition was never entered in the registry's map, and the planner ends the process
  // instead of falling back on the plain task time.
  EXPECT_DEATH(TestWorkPlanner(r.test_tasks).split(plan, {&p, 1}, 1ms, false), "task foreign has no test task");
}

}  // namespace
}  // namespace vorn::run

#include <random>

namespace vorn::run {
namespace {

// Plans with the fixture rule applied test by test, without the precomputed positions.
class StatePlanner : public TestWorkPlanner {
 public:
  using TestWorkPlanner::TestWorkPlanner;
  void split(scheduler::RangesPlan& plan, std::span<scheduler::Task* const> tasks, nanoseconds resolution,
             bool commit) override {
    // The qualified call goes past TestWorkPlanner::split to the base search, while a virtual call
    // made from there still lands in the derived class.
    scheduler::BisectPlanner::split(plan, tasks, resolution, commit);
  }
};

TEST(TestWorkPlanner, PrecomputedTimesEqualTheFixtureRule) {
  // The fixed seed repeats the same rounds in every run of one build. Some draws below sit
  // together in the arguments of one call, whose evaluation order C++ leaves open, so another
  // compiler may produce other rounds.
  std::mt19937 rng(7);
  for (int round = 0; round < 150; ++round) {
    TestRegistry r;
    std::vector<const TestFixture*> fx;
    for (int f = 0; f < 8; ++f)
      fx.push_back(&r.add_fixture(fmt::format("f{}", f), std::chrono::milliseconds(1 + rng() % 900),
                                  static_cast<FixtureScope>(16 + rng() % 5)));
    const int n = 1 + static_cast<int>(rng() % 40);
    std::vector<TestDef*> tests;
    for (int i = 0; i < n; ++i) {
      std::vector<const TestFixture*> uses;
      // Zero to three picks with repeats allowed, so a test can name one fixture twice.
      for (int u = static_cast<int>(rng() % 4); u > 0; --u) uses.push_back(fx[rng() % fx.size()]);
      tests.push_back(r.insert(TestDef::new_raw(
          fmt::format("t{:03}", i), r.intern(fmt::format("m{}", rng() % 3)), r.intern(fmt::format("p{}", rng() % 2)),
          r.intern(fmt::format("C{}", rng() % 2)), std::chrono::milliseconds(rng() % 500), uses, QueueId::Regular, 0s)));
    }
    // Mostly single tests, some groups and discovery batches.
    std::vector<scheduler::TaskDef*> defs;
    // The body advances i itself, by one for a single test and by len otherwise. Of the ten values
    // of kind, 0 to 6 give a single test, 7 and 8 a group and 9 a discovery batch.
    for (int i = 0; i < n;) {
      const unsigned kind = rng() % 10;
      // Clipped to the tests that are left, so the member range cannot run past the end.
      const int len = std::min(n - i, 1 + static_cast<int>(rng() % 3));
      if (kind < 7) {
        defs.push_back(&tests[i]->task_def);
        ++i;
        continue;
      }
      std::vector<TestDef*> members(tests.begin() + i, tests.begin() + i + len);
      i += len;
      TestGroupDef g = TestGroupDef::create("g", members);
      TestTaskDef& d = kind < 9 ? r.add_task_def(TestTaskDef{TestTaskGroup{std::move(g)}})
                                : r.add_task_def(TestTaskDef{TestTaskDiscovery{std::move(g)}});
      defs.push_back(&d.task_def());
    }
    TaskList list(defs);
    const auto& ptrs = list.ptrs;
    // May exceed the number of tasks, which brings in workers with nothing to do.
    const uint64_t workers = 1 + rng() % 5;
    scheduler::RangesPlan fast, slow;
    fast.set_workers(workers);
    slow.set_workers(workers);
    TestWorkPlanner(r.test_tasks).split(fast, ptrs, 1ms, false);
    StatePlanner(r.test_tasks).split(slow, ptrs, 1ms, false);
    // An ASSERT ends the test at the first difference, and the message carries the round to look
    // at.
    ASSERT_EQ(fast.max_end, slow.max_end) << round;
    ASSERT_EQ(fast.total, slow.total) << round;
    for (size_t w = 0; w < workers; ++w) {
      ASSERT_EQ(fast.ranges[w].start, slow.ranges[w].start) << round;
      ASSERT_EQ(fast.ranges[w].end, slow.ranges[w].end) << round;
      ASSERT_EQ(fast.ranges[w].end_time, slow.ranges[w].end_time) << round;
    }
  }
}

}  // namespace
}  // namespace vorn::run
