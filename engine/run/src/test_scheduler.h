// The master's owner of test execution: the job's parallel scheduler, the selection with its
// test registry and, in discovery mode, the discovery batches. Collected tests become staged
// tasks here, failed tests are rerun under a time limit and a failure budget, and finished
// discovery batches are recorded. Single-threaded: the master's scheduling thread makes every
// call.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "env/project_config.h"
#include "run/dep_discovery.h"
#include "run/test_def.h"
#include "run/vassal_protocol.h"
#include "scheduler/scheduler_args.h"
#include "scheduler/task.h"

namespace vorn::live {
class LangSession;
struct LoadPlan;
struct SessionConfig;
struct TestScope;
}  // namespace vorn::live
namespace vorn::scheduler {
class Scheduler;
}

namespace vorn::run {

class MasterConfig;
class TestRegistry;
class TestSelector;

// What the test scheduler uses of the selection. `SelectorSelection` serves it from the
// `TestSelector`; tests give their own.
class TestSelection {
 public:
  virtual ~TestSelection() = default;
  virtual TestRegistry& registry() = 0;
  virtual live::LoadPlan& load_plan() = 0;
  // Whether the test scope's file at this relative path failed to load as a module.
  virtual bool failed_to_load(std::string_view module_path) const = 0;
  // `TestRegistry::add_test`: nullptr when the language session refuses the test.
  virtual TestDef* add_test(std::string_view id, nanoseconds expected, live::LangSession& lang,
                            std::vector<const TestFixture*> fixtures, scheduler::QueueId queue,
                            std::optional<bool> tail_run, std::optional<uint8_t> max_runs, nanoseconds timeout) = 0;
  // Copies the skipped tests' and untouched modules' coverage from the loaded baselines into
  // the language session's live graph.
  virtual void copy_excluded_coverage(live::LangSession& lang) = 0;
  // The run's test scope, loaded by the master before the baselines; its failed files are
  // what `failed_to_load` answers from.
  virtual void set_test_scope(live::TestScope scope);
  // The post-merge branch patterns the master settled (its construction, before loading).
  virtual void set_master_config(const MasterConfig& config);
  // The baselines of the job into the selection. Throws the selector's error.
  virtual void load_baselines(live::LangSession& lang, db::JobStatus& job) {
    (void)lang;
    (void)job;
  }
  // Why no baseline was loaded, when none was ("no baseline: …"); empty otherwise. The reason
  // of every test the run holds.
  virtual std::string no_baseline_why() const { return {}; }
};

// The selection of a run.
std::unique_ptr<TestSelection> selector_selection(std::unique_ptr<TestSelector> selector);

struct TestSchedulerArgs {
  scheduler::SchedulerArgs scheduler;  // its settings and parallel configuration are the run's
  std::shared_ptr<const live::SessionConfig> config;
  env::ProjectConfig project;  // flaky_tail_run, default_test_timeout
  std::unique_ptr<TestSelection> selection;
};

class TestScheduler {
 public:
  // Throws SessionError: "All workers failed to initialize: {}" or the scheduler's error.
  static std::unique_ptr<TestScheduler> create(TestSchedulerArgs args);

  // The tests of one collection, against the baselines' tests; stages their tasks, drops the
  // baseline tests that disappeared and copies the skipped tests' coverage.
  void handle_collected(const std::vector<CollectedTest>& collected, const std::vector<std::string>& deselected,
                        live::LangSession& lang);
  // Tests that run as one task; none when no member is selected and skip_redundant is on.
  void create_test_group(std::vector<TestDef*> tests, std::string name);
  // The first planning pass (in discovery mode, the batches instead); sets `rerun_limit`.
  void schedule_collected();
  // After the events of one poll: discovery dispatch, else the debounced planning pass.
  void post_events();
  // How long the master's poll may wait before `post_events` has work: the planning
  // deadline; none in discovery mode, which does not plan by it.
  std::optional<std::chrono::nanoseconds> until_next_pass() const;

  // A finished test: reruns a failure when the rules allow, reports a selection miss. Gives
  // the task's `rescheduled` flag. `duplicate`: this subtask's result was already handled.
  bool handle_task_finished(const scheduler::TaskFinishedMsg& msg, scheduler::Task& task, bool duplicate = false);
  // The scheduler report at the end of the run.
  void log_report();

  // ---- dependency discovery (dep_discovery.cpp)
  void load_deps_map();
  void plan_discovery();
  void dispatch_pending_discovery();
  void send_discovery_task(uint64_t worker, scheduler::Task* task);
  // A result while discovery is off comes from a worker: logged and dropped.
  void handle_discovery_finished(DiscoveryGroupResult result);

  // Places a task in `tasks` and stages it.
  scheduler::Task* stage(scheduler::Task task);

  TestRegistry& registry() { return selection->registry(); }

  std::unique_ptr<scheduler::Scheduler> scheduler;
  std::unique_ptr<TestSelection> selection;
  std::optional<DiscoveryManager> discovery;
  nanoseconds default_time{0};
  nanoseconds rerun_limit{0};
  nanoseconds min_test_time{0};
  std::shared_ptr<const live::SessionConfig> config;
  env::ProjectConfig project;
  std::deque<scheduler::Task> tasks;  // never move: the scheduler holds their addresses
  std::optional<std::map<std::string, DepClass>> deps_map;
  // Baseline tests that collection dropped: tasks and task definitions may still refer to them.
  std::vector<std::unique_ptr<TestDef>> dropped;

 private:
  TestScheduler() = default;
  scheduler::Task* stage_single(TestDef& t, uint32_t attempt);
};

}  // namespace vorn::run
