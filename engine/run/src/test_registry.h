// Every test the master knows in a run, keyed by test id, and the receiver of the baseline
// walk's marks.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include <absl/container/flat_hash_map.h>
#include <absl/container/node_hash_set.h>

#include "pgraph/pgraph_walker.h"
#include "run/test_def.h"

namespace vorn::live {
class LangSession;
}

namespace vorn::run {

class TestRegistry : public pgraph::PGraphWalkHandler {
 public:
  // Relative paths of modules that some baseline found without unit changes.
  std::unordered_set<std::string> unchanged_paths;
  // Task definition (by address) → what it was made from; read by the test planner.
  absl::flat_hash_map<const scheduler::TaskDef*, const TestTaskDef*> test_tasks;
  // Ordered by byte-wise comparison of the ids; definitions never move.
  std::map<std::string, std::unique_ptr<TestDef>, std::less<>> tests;
  // Insertion order; elements never move.
  std::deque<TestFixture> fixtures;
  std::deque<TestTaskDef> task_defs;
  // Required marks that took a span out of the walk's reusable set.
  uint32_t required_marks = 0;

  TestFixture* fixture(std::string_view name);
  // The fixture of that name; the first insertion wins.
  TestFixture& add_fixture(std::string_view name, nanoseconds duration, FixtureScope scope);

  // Equal texts give the same characters, so test texts compare by address.
  std::string_view intern(std::string_view text);

  TestDef* find(std::string_view id);
  // Registers a built definition (under its task name) and its task definition. An id already
  // held is a broken invariant of the caller.
  TestDef* insert(TestDef def);
  TestTaskDef& add_task_def(TestTaskDef def);
  // A test whose module the language session places in the project, registered with its
  // task definition; nullptr (the two refusals logged) when its module cannot be found, is
  // binary or lies outside the project. `id` must not be held yet.
  TestDef* add_test(std::string_view id, nanoseconds expected, live::LangSession& lang,
                    std::vector<const TestFixture*> fixtures, scheduler::QueueId queue, std::optional<bool> tail_run,
                    std::optional<uint8_t> max_runs, nanoseconds timeout);

  // A test of a file that is no Python module (a doctest text file), keyed by that file (the
  // part of `id` before "::"), with no package or class. `id` must not be held yet.
  TestDef* add_file_test(std::string_view id, nanoseconds expected, std::vector<const TestFixture*> fixtures,
                         scheduler::QueueId queue, std::optional<bool> tail_run, std::optional<uint8_t> max_runs,
                         nanoseconds timeout);

  void mark_required(std::string_view test_name, const pgraph::JobRef& job, std::string reason,
                     bool reusable) override;
  void mark_selected(std::string_view test_name, const pgraph::JobRef& job, std::string reason) override;

 private:
  absl::flat_hash_map<std::string, TestFixture*> fixture_index_;
  absl::node_hash_set<std::string> interned_;
};

}  // namespace vorn::run
