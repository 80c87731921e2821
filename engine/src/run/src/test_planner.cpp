/*
 * Plans tests so that a shared fixture costs time only where a worker has not yet set it up. split
 * first flattens all tasks into one row of tests and notes, for each fixture use, the last earlier
 * test that left it paid. The bisection then calls plan_time, which finds the task's span through
 * position and compares those notes with the first test of the current worker. The tables hold
 * only for the tasks of the running split; outside it plan_time works from state_.
 */
#include "run/test_planner.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/fmt_util.h"

namespace vorn::run {

namespace {
// Compares address and length, not the characters, so equal text stored in two places counts as
// different.
bool same(std::string_view a, std::string_view b) { return a.data() == b.data() && a.size() == b.size(); }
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
  absl::flat_hash_map<const TestFixture*, int64_t> last_paid;
  last_paid.reserve(tasks.size());
  flat_.reserve(tasks.size());
  paid_.reserve(tasks.size() * 2);
  int64_t barrier = 0, class_run = 0, module_run = 0, package_run = 0;
  const TestDef* prev = nullptr;
  for (size_t k = 0; k < tasks.size(); ++k) {
    // A missing definition is fatal, so the tables are never built around a gap.
    const TestTaskDef& d = test_task(*tasks[k]);
    TaskSpan span;
    span.first_test = static_cast<uint32_t>(flat_.size());
    if (const auto* disc = std::get_if<TestTaskDiscovery>(&d.v)) {
      span.discovery = true;
      span.discovery_time = disc->group.task_def.max_expected_time();
      spans_.push_back(span);
      // The next test to be added starts new runs of every scope, and nothing paid before this
      // index counts after it.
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
        // A run start is the index of the first test with the current key: classes A, A, B give
        // class_run 0, 0, 2.
        if (!same(prev->class_name, t->class_name)) class_run = i;
        if (!same(prev->module, t->module)) module_run = i;
        if (!same(prev->package, t->package)) package_run = i;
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
            // Function fixtures are set up for each test, so they go into the base time and get no
            // PaidFixture entry.
            continue;
          case FixtureScope::Class: run_start = class_run; break;
          case FixtureScope::Module: run_start = module_run; break;
          case FixtureScope::Package: run_start = package_run; break;
          case FixtureScope::Session: break;
        }
        int64_t& last = last_paid.try_emplace(f, -1).first->second;
        // Keeps the latest earlier user if it lies in the same run, else -1. With a module run
        // starting at 4, a last use at 5 is kept, while one at 3 becomes -1 and is paid again on
        // whichever worker runs the test.
        paid_.push_back(PaidFixture{last >= std::max(run_start, barrier) ? last : -1, dur});
        last = i;
      }
      ft.n_fixtures = static_cast<uint32_t>(paid_.size()) - ft.first_fixture;
      flat_.push_back(ft);
      prev = t;
    }
    span.n_tests = static_cast<uint32_t>(flat_.size()) - span.first_test;
    // paid_time is the span's cost if every earlier payer ran on the same worker. Payers inside
    // the span always do; for those before it, the smallest index is kept as the limit for that
    // shortcut.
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
    spans_.push_back(span);
  }
  precomputed_ = true;
  cursor_ = 0;
  worker_start_pending_ = true;
  BisectPlanner::split(plan, tasks, resolution, commit);
  precomputed_ = false;
  // tasks_ only borrows the caller's span, so it is dropped once the bisection is done.
  tasks_ = {};
}

size_t TestWorkPlanner::position(const scheduler::Task& t) {
  // Tries the same task, the next one and the first one before falling back on the map.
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
  // The worker began at or before the earliest payer the span relies on, so the precomputed time
  // holds. Otherwise fixtures last used before its first test are added: with a last use at 1, a
  // worker starting at 2 pays and one starting at 0 does not.
  if (worker_first_test_ <= span.earliest_payer) return span.paid_time;
  nanoseconds sum{0};
  for (uint32_t i = span.first_test; i < span.first_test + span.n_tests; ++i) {
    const FlatTest& ft = flat_[i];
    nanoseconds time = ft.base;
    for (uint32_t j = ft.first_fixture; j < ft.first_fixture + ft.n_fixtures; ++j)
      if (paid_[j].last_paid < worker_first_test_) time = saturating_add(time, paid_[j].duration);
    sum = saturating_add(sum, time);
  }
  return sum;
}

std::string TestWorkPlanner::fixture_text(const scheduler::Task& t) {
  const TestTaskDef& d = test_task(t);
  if (const auto* one = std::get_if<TestTaskTest>(&d.v)) {
    std::string out;
    for (const TestFixture* f : one->test->fixtures) {
      if (!out.empty()) out += ", ";
      out += format_duration_debug(f->duration);
    }
    return out;
  }
  if (const auto* g = std::get_if<TestTaskGroup>(&d.v)) return fmt::format("{} tests", g->group.tests.size());
  return "";
}

}  // namespace vorn::run
