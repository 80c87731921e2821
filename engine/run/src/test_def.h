// The master's model of one test: its scheduler task definition, the fixtures it shares with
// other tests, and what each loaded baseline said about it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "pgraph/job_ref.h"
#include "pgraph/span_flags.h"
#include "scheduler/task.h"

namespace vorn::run {

using std::chrono::nanoseconds;

// Pytest fixture scopes as stored in the low five bits of a fixture span's flags.
enum class FixtureScope : uint8_t { Function = 16, Class = 17, Module = 18, Package = 19, Session = 20 };

// Stored durations come from other processes; a day bounds each one so sums cannot overflow.
nanoseconds clamp_stored_duration(nanoseconds d);
// a + b, saturating at the largest duration.
nanoseconds saturating_add(nanoseconds a, nanoseconds b);

struct TestFixture {
  std::string name;
  nanoseconds duration{0};
  FixtureScope scope = FixtureScope::Function;
  uint32_t index = UINT32_MAX;  // position in its registry, for dense per-fixture tables
};

// One baseline's marks on one test.
struct TestBaseline {
  uint32_t hits = 0;
  pgraph::SpanResult result = pgraph::SpanResult::NotSet;

  // Only the first mark of a baseline adds a reason and counts towards `n_required`.
  void mark_required(scheduler::SelectResult& select, std::string reason);
  void mark_selected(scheduler::SelectResult& select, std::string reason);
};

struct TestDef;

// Per worker while a plan is packed: fixtures already paid for there and the last test.
struct FixturePlanState {
  absl::flat_hash_set<const TestFixture*> fixtures;
  const TestDef* last = nullptr;

  void reset() {
    fixtures.clear();
    last = nullptr;
  }
};

struct TestDef {
  std::vector<const TestFixture*> fixtures;
  scheduler::TaskDef task_def;
  nanoseconds timeout{0};  // zero: none
  // Interned texts: equal texts are the same characters, compared by address.
  std::string_view class_name;
  std::string_view module;
  std::string_view package;
  // Keyed by the address of the baseline's job copy; few baselines per run.
  std::vector<std::pair<const pgraph::JobRef*, TestBaseline>> baselines;
  std::optional<uint8_t> max_runs;
  std::optional<bool> tail_run;

  // Expected time and fixture durations are clamped to a day each; the fixture time saturates.
  static TestDef new_raw(std::string id, std::string_view module, std::string_view package, std::string_view class_name,
                         nanoseconds expected, std::vector<const TestFixture*> fixtures, scheduler::QueueId queue,
                         nanoseconds timeout);

  TestBaseline* baseline(const pgraph::JobRef* job);
  TestBaseline& add_baseline(const pgraph::JobRef* job, pgraph::SpanResult result);

  // The time this test adds to a worker whose plan so far left `state` behind.
  nanoseconds plan_time(FixturePlanState& state) const;
  scheduler::WorkerTask create_worker_task(scheduler::TaskId id, uint32_t attempts_limit, uint8_t worker_attempts,
                                           uint32_t attempt) const;
};

// Tests scheduled as one task.
struct TestGroupDef {
  std::vector<TestDef*> tests;
  scheduler::TaskDef task_def;

  static TestGroupDef create(std::string name, std::vector<TestDef*> tests);
};

struct TestTaskTest {
  TestDef* test;
};
struct TestTaskGroup {
  TestGroupDef group;
};
struct TestTaskDiscovery {
  TestGroupDef group;
};

// What one scheduler task definition was made from.
struct TestTaskDef {
  std::variant<TestTaskTest, TestTaskGroup, TestTaskDiscovery> v;

  scheduler::TaskDef& task_def();
  nanoseconds plan_time(FixturePlanState& state) const;
};

}  // namespace vorn::run
