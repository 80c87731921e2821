/*
 * Prices tasks for the bisecting planner so that a worker pays for a shared fixture once per run
 * of its scope. split lays all tests out in one flat order and notes, for each shared fixture of a
 * test, the latest earlier test that left it paid. A task's time then depends only on where its
 * worker starts: if every such payer is on the worker the precomputed time holds, otherwise
 * sum_from adds the missing fixtures. These tables serve only during split; at other times
 * plan_time walks the definitions with the running state_.
 */
#include "run/test_planner.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/fmt_util.h"

namespace vorn::run {

namespace {
bool same_text(std::string_view a, std::string_view b) { return a.data() == b.data() && a.size() == b.size(); }
}  // namespace

const TestTaskDef& TestWorkPlanner::test_task(const scheduler::Task& t) const {
  auto it = test_tasks_.find(t.def);
  if (it == test_tasks_.end()) fatal(fmt::format("task {} has no test task definition", t.def->name));
  return *it->second;
}

void TestWorkPlanner::split(scheduler::RangesPlan& plan, std::span<scheduler::Task* const> tasks,
                            nanoseconds resolution, bool commit) {
  tasks_ = tasks;
  spans_.clear();
  flat_.clear();
  paid_.clear();
  index_.clear();
  spans_.reserve(tasks.size());
  // A fixture stays paid on a worker while the tests since it was paid share its scope's key
  // (class, module, package; session fixtures always); a discovery batch starts afresh.
  // By the fixture's registry position; a fixture without one goes to the map.
  std::vector<int64_t> last_paid_dense;
  absl::flat_hash_map<const TestFixture*, int64_t> last_paid;
  auto last_paid_of = [&](const TestFixture* f) -> int64_t& {
    // The reference returned is good only until the next call, as either table may grow. -1 means
    // not yet used by any test.
    if (f->index == UINT32_MAX) return last_paid.try_emplace(f, -1).first->second;
    // Growth goes well past the index to keep resizes rare: index 10 gives 128 slots, index 200
    // gives 402.
    if (f->index >= last_paid_dense.size()) last_paid_dense.resize(std::max<size_t>(f->index + 1, 64) * 2, -1);
    return last_paid_dense[f->index];
  };
  flat_.reserve(tasks.size());
  task_of_.clear();
  task_of_.reserve(tasks.size());
  paid_.reserve(tasks.size() * 2);
  start_times_.fast.assign(tasks.size(), nanoseconds{0});
  // UINT32_MAX marks a task that needs no payer from an earlier task.
  start_times_.earliest.assign(tasks.size(), UINT32_MAX);
  // The definitions are scattered over the heap: look them all up first, fetching ahead, so
  // that the misses overlap instead of stalling the loop below one by one.
  constexpr size_t kAhead = 16;
  defs_.resize(tasks.size());
  for (size_t k = 0; k < tasks.size(); ++k) {
    if (k + kAhead < tasks.size()) test_tasks_.prefetch(tasks[k + kAhead]->def);
    defs_[k] = &test_task(*tasks[k]);
  }
  // Each value is the flat index of the first test in the current run of its scope; a fixture last
  // used before that index has been torn down.
  int64_t barrier = 0, class_run = 0, module_run = 0, package_run = 0;
  const TestDef* prev = nullptr;
  for (size_t k = 0; k < tasks.size(); ++k) {
    // Three stages ahead: the task definition, then its test's fields, then its fixture list.
    if (k + 2 * kAhead < tasks.size()) __builtin_prefetch(defs_[k + 2 * kAhead]);
    if (k + kAhead < tasks.size())
      if (const auto* one = std::get_if<TestTaskTest>(&defs_[k + kAhead]->v)) {
        __builtin_prefetch(one->test);
        __builtin_prefetch(&one->test->class_name);
      }
    if (k + kAhead / 2 < tasks.size())
      if (const auto* one = std::get_if<TestTaskTest>(&defs_[k + kAhead / 2]->v))
        __builtin_prefetch(one->test->fixtures.data());
    const TestTaskDef& d = *defs_[k];
    TaskSpan span;
    span.first_test = static_cast<uint32_t>(flat_.size());
    if (const auto* disc = std::get_if<TestTaskDiscovery>(&d.v)) {
      span.discovery = true;
      span.discovery_time = disc->group.task_def.max_expected_time();
      start_times_.fast[k] = span.discovery_time;
      spans_.push_back(span);
      // All runs restart at the next test's index, so whatever was paid before the batch, session
      // fixtures included, must be paid again.
      barrier = class_run = module_run = package_run = static_cast<int64_t>(flat_.size());
      prev = nullptr;
      continue;
    }
    std::span<TestDef* const> members;
    TestDef* const* single = nullptr;
    if (const auto* one = std::get_if<TestTaskTest>(&d.v)) {
      single = &one->test;
      members = {single, 1};
    } else {
      members = std::get<TestTaskGroup>(d.v).group.tests;
    }
    for (const TestDef* t : members) {
      const auto i = static_cast<int64_t>(flat_.size());
      if (prev != nullptr) {
        if (!same_text(prev->class_name, t->class_name)) class_run = i;
        // For tests in modules A, A, B the run moves to 2 at the third test, so a module fixture
        // last used by test 1 counts as unpaid there.
        if (!same_text(prev->module, t->module)) module_run = i;
        if (!same_text(prev->package, t->package)) package_run = i;
      }
      FlatTest ft;
      ft.base = t->task_def.own_time;
      ft.first_fixture = static_cast<uint32_t>(paid_.size());
      for (const TestFixture* f : t->fixtures) {
        const nanoseconds dur = clamp_stored_duration(f->duration);
        int64_t run_start = barrier;
        switch (f->scope) {
          case FixtureScope::Function:
            ft.base = saturating_add(ft.base, dur);
            // The cost is part of the test's own base time, so paid_ holds only fixtures that
            // tests can share.
            continue;
          case FixtureScope::Class: run_start = class_run; break;
          case FixtureScope::Module: run_start = module_run; break;
          case FixtureScope::Package: run_start = package_run; break;
          case FixtureScope::Session: break;
        }
        int64_t& last = last_paid_of(f);
        paid_.push_back(PaidFixture{last >= std::max(run_start, barrier) ? last : -1, dur});
        // The mark moves on even when the fixture was already paid, since whichever test of a
        // worker comes first pays for it. Comparing the latest user with the worker's first test
        // is therefore enough.
        last = i;
      }
      ft.n_fixtures = static_cast<uint32_t>(paid_.size()) - ft.first_fixture;
      flat_.push_back(ft);
      task_of_.push_back(static_cast<uint32_t>(k));
      prev = t;
    }
    span.n_tests = static_cast<uint32_t>(flat_.size()) - span.first_test;
    for (uint32_t i = span.first_test; i < span.first_test + span.n_tests; ++i) {
      nanoseconds time = flat_[i].base;
      for (uint32_t j = flat_[i].first_fixture; j < flat_[i].first_fixture + flat_[i].n_fixtures; ++j) {
        const PaidFixture& pf = paid_[j];
        if (pf.last_paid < 0)
          time = saturating_add(time, pf.duration);
        else if (pf.last_paid < span.first_test)
          span.earliest_payer = std::min(span.earliest_payer, pf.last_paid);
      }
      span.paid_time = saturating_add(span.paid_time, time);
    }
    start_times_.fast[k] = span.paid_time;
    // Turns the payer's test index into the index of its task, as start times are kept per task.
    if (span.earliest_payer != INT64_MAX) start_times_.earliest[k] = task_of_[static_cast<size_t>(span.earliest_payer)];
    spans_.push_back(span);
  }
  // From here until the planner returns, plan_time answers from the tables; the first task it is
  // asked about sets the worker's first test.
  precomputed_ = true;
  cursor_ = 0;
  worker_start_pending_ = true;
  start_times_.of = tasks.data();
  BisectPlanner::split(plan, tasks, resolution, commit);
  // The pointer and the span refer to the caller's array, so both are dropped before returning.
  start_times_.of = nullptr;
  precomputed_ = false;
  tasks_ = {};
}

nanoseconds TestWorkPlanner::sum_from(const TaskSpan& span, int64_t worker_first) const {
  nanoseconds sum{0};
  for (uint32_t i = span.first_test; i < span.first_test + span.n_tests; ++i) {
    const FlatTest& ft = flat_[i];
    nanoseconds time = ft.base;
    for (uint32_t j = ft.first_fixture; j < ft.first_fixture + ft.n_fixtures; ++j)
      if (paid_[j].last_paid < worker_first) time = saturating_add(time, paid_[j].duration);
    sum = saturating_add(sum, time);
  }
  return sum;
}

// A discovery batch never comes here (nothing before it is paid): the tests after one are
// paid only by tests after it, so a range that starts before it always takes the fast time.
nanoseconds TestWorkPlanner::slow_time(size_t k, size_t first) {
  return sum_from(spans_[k], spans_[first].first_test);
}

size_t TestWorkPlanner::position(const scheduler::Task& t) {
  // Tries the last position, the one after it and the first task, which covers a forward walk and
  // a restart without a lookup.
  for (size_t k : {cursor_, cursor_ + 1, size_t{0}})
    if (k < tasks_.size() && tasks_[k] == &t) return cursor_ = k;
  if (index_.empty())  // built on the first call out of order (none from the bisection)
    for (size_t i = 0; i < tasks_.size(); ++i) index_.emplace(tasks_[i], i);
  auto it = index_.find(&t);
  if (it == index_.end()) return std::string::npos;
  return cursor_ = it->second;
}

nanoseconds TestWorkPlanner::plan_time(const scheduler::Task& t) {
  const size_t k = precomputed_ ? position(t) : std::string::npos;
  // Outside split, or for a task that is not part of it, the cost comes from state_, which this
  // call also updates.
  if (k == std::string::npos) return test_task(t).plan_time(state_);
  const TaskSpan& span = spans_[k];
  if (worker_start_pending_) {
    worker_first_test_ = span.first_test;
    worker_start_pending_ = false;
  }
  if (span.discovery) {
    worker_first_test_ = span.first_test;  // nothing before it stays paid
    return span.discovery_time;
  }
  // With no payer in an earlier task, earliest_payer is INT64_MAX and this holds for every start.
  if (worker_first_test_ <= span.earliest_payer) return span.paid_time;
  return sum_from(span, worker_first_test_);
}

std::string TestWorkPlanner::fixture_text(const scheduler::Task& t) {
  const TestTaskDef& d = test_task(t);
  if (const auto* one = std::get_if<TestTaskTest>(&d.v)) {
    std::string out;
    for (const TestFixture* f : one->test->fixtures) {
      if (!out.empty()) out += ", ";
      // Lists the stored durations unclamped, in fixture order, function fixtures included.
      out += format_duration_debug(f->duration);
    }
    return out;
  }
  if (const auto* g = std::get_if<TestTaskGroup>(&d.v)) return fmt::format("{} tests", g->group.tests.size());
  // Only a discovery batch gets here, and it has no text.
  return "";
}

}  // namespace vorn::run
