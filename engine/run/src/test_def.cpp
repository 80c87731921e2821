/*
 * Builds the scheduler's view of tests and test groups and estimates how long each adds to a
 * worker's plan. Durations are clamped as they enter and added with saturation, so bad stored
 * values cannot overflow a total. plan_time carries a FixturePlanState from test to test: it drops
 * fixtures whose scope has ended, charges those not yet paid and records itself as the last test.
 * Calls on one state must therefore follow the order in which the worker would run the tests.
 */
#include "run/test_def.h"

#include <algorithm>

#include "base/error.h"

namespace vorn::run {

using namespace std::chrono_literals;
using scheduler::QueueId;
using scheduler::SelectResult;

namespace {
constexpr nanoseconds kMaxStored = std::chrono::hours(24);
// Far below the largest duration, so a sum plus a few stored durations never overflows.
constexpr nanoseconds kMaxSum = std::chrono::hours(24 * 10000);
}  // namespace

nanoseconds clamp_stored_duration(nanoseconds d) { return std::clamp(d, nanoseconds{0}, kMaxStored); }

// Clamping both inputs first keeps a + b within 20000 days, about 1.7e18 ns, which fits in 64
// bits. Negative inputs count as zero, and the result stops at kMaxSum.
nanoseconds saturating_add(nanoseconds a, nanoseconds b) {
  a = std::clamp(a, nanoseconds{0}, kMaxSum);
  b = std::clamp(b, nanoseconds{0}, kMaxSum);
  return std::min(a + b, kMaxSum);
}

void TestBaseline::mark_required(SelectResult& select, std::string reason) {
  // A repeated mark raises only the hit count and the maximum, and its reason is dropped. Three
  // marks from one baseline give hits 3, one reason and one step of n_required.
  if (hits > 0) {
    hits += 1;
    select.max_marks = std::max(select.max_marks, hits);
    return;
  }
  select.reasons.push_back(std::move(reason));
  select.n_required += 1;
  hits = 1;
  select.max_marks = std::max<uint32_t>(select.max_marks, 1);
}

void TestBaseline::mark_selected(SelectResult& select, std::string reason) {
  select.reasons.push_back(std::move(reason));
  select.selected = true;
}

TestDef TestDef::new_raw(std::string id, std::string_view module, std::string_view package, std::string_view class_name,
                         nanoseconds expected, std::vector<const TestFixture*> fixtures, QueueId queue,
                         nanoseconds timeout) {
  TestDef t;
  nanoseconds fixture_time{0};
  for (const TestFixture* f : fixtures) fixture_time = saturating_add(fixture_time, clamp_stored_duration(f->duration));
  t.fixtures = std::move(fixtures);
  t.task_def.name = std::move(id);
  t.task_def.fixture_time = fixture_time;
  t.task_def.own_time = clamp_stored_duration(expected);
  t.task_def.queue = queue;
  t.timeout = std::max(timeout, nanoseconds{0});
  t.module = module;
  t.package = package;
  t.class_name = class_name;
  return t;
}

TestBaseline* TestDef::baseline(const pgraph::JobRef* job) {
  for (auto& [j, b] : baselines)
    if (j == job) return &b;
  return nullptr;
}

TestBaseline& TestDef::add_baseline(const pgraph::JobRef* job, pgraph::SpanResult result) {
  // An existing entry keeps its hits and only takes the new result. Adding an entry can move the
  // others, so references returned earlier must not be held across this call.
  if (TestBaseline* b = baseline(job)) {
    b->result = result;
    return *b;
  }
  baselines.emplace_back(job, TestBaseline{0, result});
  return baselines.back().second;
}

namespace {
bool same(std::string_view a, std::string_view b) { return a.data() == b.data() && a.size() == b.size(); }
}  // namespace

nanoseconds TestDef::plan_time(FixturePlanState& state) const {
  if (const TestDef* last = state.last) {
    // Forgets fixtures that did not survive the step from the last test to this one: a module
    // fixture goes when the module differs, a session fixture stays.
    absl::erase_if(state.fixtures, [&](const TestFixture* f) {
      switch (f->scope) {
        case FixtureScope::Function:
          // Function fixtures are never inserted below, so finding one means the state was filled
          // elsewhere.
          fatal("Unexpected function fixture");
        case FixtureScope::Class:
          return !same(last->class_name, class_name);
        case FixtureScope::Module:
          return !same(last->module, module);
        case FixtureScope::Package:
          return !same(last->package, package);
        case FixtureScope::Session:
          return false;
      }
      return true;
    });
  }
  nanoseconds t = task_def.own_time;
  for (const TestFixture* f : fixtures) {
    if (state.fixtures.contains(f)) continue;
    // A function fixture is not remembered and is charged for each test. With a 2 s module fixture
    // and two 1 s tests of that module, the first call returns 3 s and the second 1 s.
    if (f->scope != FixtureScope::Function) state.fixtures.insert(f);
    t = saturating_add(t, clamp_stored_duration(f->duration));
  }
  state.last = this;
  return t;
}

scheduler::WorkerTask TestDef::create_worker_task(scheduler::TaskId id, uint32_t attempts_limit,
                                                  uint8_t worker_attempts, uint32_t attempt) const {
  scheduler::WorkerTask w;
  w.kind = scheduler::WorkerTaskKind::Test;
  w.name = task_def.name;
  w.task_id = id;
  w.attempt = attempt;
  w.timeout = timeout;
  w.select = task_def.select;
  // max_runs overrides the rest. Otherwise, with a limit of 3, attempt 2 gets worker_attempts and
  // attempt 3 gets a single run.
  w.max_attempts = max_runs ? *max_runs : (attempt < attempts_limit ? worker_attempts : uint8_t{1});
  return w;
}

TestGroupDef TestGroupDef::create(std::string name, std::vector<TestDef*> tests) {
  TestGroupDef g;
  g.task_def.name = std::move(name);
  nanoseconds own{0};
  QueueId queue = QueueId::Regular;
  for (const TestDef* t : tests) {
    own = saturating_add(own, t->task_def.max_expected_time());
    // The group takes the lowest-valued queue among its tests and Regular; an empty group stays
    // Regular with zero time.
    queue = std::min(queue, t->task_def.queue);
  }
  g.task_def.own_time = own;
  g.task_def.queue = queue;
  g.tests = std::move(tests);
  return g;
}

scheduler::TaskDef& TestTaskDef::task_def() {
  return std::visit(
      [](auto& x) -> scheduler::TaskDef& {
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, TestTaskTest>)
          return x.test->task_def;
        else
          return x.group.task_def;
      },
      v);
}

nanoseconds TestTaskDef::plan_time(FixturePlanState& state) const {
  if (const auto* t = std::get_if<TestTaskTest>(&v)) return t->test->plan_time(state);
  if (const auto* g = std::get_if<TestTaskGroup>(&v)) {
    nanoseconds sum{0};
    // The members share one state, so a fixture they have in common is charged once while its
    // scope lasts.
    for (const TestDef* t : g->group.tests) sum = saturating_add(sum, t->plan_time(state));
    return sum;
  }
  // Discovery leaves nothing paid, so the test after it pays for all its fixtures again.
  state.reset();
  return std::get<TestTaskDiscovery>(v).group.task_def.max_expected_time();
}

}  // namespace vorn::run
