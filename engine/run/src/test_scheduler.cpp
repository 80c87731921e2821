/*
 * Turns a list of collected tests into scheduler tasks and follows them to the final report.
 * `handle_collected` matches the list against the baseline tests and stages tasks,
 * `schedule_collected` then plans them, and `post_events` and `handle_task_finished` keep the plan
 * and the reruns going. The calls must come in that order, because planning needs the staged tasks
 * and also sets the `rerun_limit` that later reruns are held to. When `discovery` is set,
 * collection only fills the registry, and the discovery plan takes the place of staging and
 * reconciling.
 */
#include "run/test_scheduler.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "live/error.h"
#include "live/lang_session.h"
#include "live/load_plan.h"
#include "live/session.h"
#include "live/session_config.h"
#include "run/run_estimate.h"
#include "run/test_planner.h"
#include "run/test_registry.h"
#include "scheduler/scheduler.h"
#include "scheduler/job_report.h"
#include "scheduler/parallel.h"

namespace vorn::run {

void TestSelection::set_test_scope(live::TestScope scope) { (void)scope; }
void TestSelection::set_master_config(const MasterConfig& config) { (void)config; }

using namespace std::chrono_literals;
using scheduler::QueueId;
using scheduler::Subtask;
using scheduler::Task;
using scheduler::TaskId;
using scheduler::WorkerTask;
using SpanResult = pgraph::SpanResult;

namespace {

constexpr const char* kTestSchedulerLog = "run::test_scheduler";

double secs(nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// The file part of a pytest id: everything before the first "::".
std::string_view module_of_id(std::string_view id) {
  const size_t p = id.find("::");
  return p == std::string_view::npos ? id : id.substr(0, p);
}

// Whether a test's file is a Python module: anything else (a doctest text file) is never
// analysed and belongs to no module but itself.
bool python_source(std::string_view file) { return file.ends_with(".py") || file.ends_with(".pyw"); }

std::string optional_form(const std::optional<bool>& v) {
  if (!v) return "None";
  return *v ? "Some(true)" : "Some(false)";
}
std::string optional_form(const std::optional<uint8_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace

// Builds the parts in order of need: the settings decide on discovery, the scheduler supplies the
// worker counts, and its resolution gives the time limits. A scheduler error is rethrown as a
// session error.
std::unique_ptr<TestScheduler> TestScheduler::create(TestSchedulerArgs args) {
  std::unique_ptr<TestScheduler> ts(new TestScheduler());
  ts->config = std::move(args.config);
  check(ts->config != nullptr, "test scheduler without session settings");
  if (ts->config->run.discover_deps) ts->discovery.emplace();
  // Filled in before `args.scheduler` is moved into the scheduler.
  if (!args.scheduler.alloc) args.scheduler.alloc = graph_serde::StableAlloc::create();
  try {
    ts->scheduler = scheduler::Scheduler::create(std::move(args.scheduler));
  } catch (const scheduler::Error& e) {
    throw live::SessionError::other(e);
  }
  const scheduler::ParallelConfig& p = ts->scheduler->parallel;
  // Worker numbers run on across nodes: 2 nodes with 4 workers each give 0 to 7.
  for (uint64_t w = 0; w < p.node_count * p.workers_per_node; ++w)
    ts->scheduler->add_worker(w, scheduler::ClientType::Pytest);
  ts->selection = std::move(args.selection);
  check(ts->selection != nullptr, "test scheduler without selection");
  ts->project = std::move(args.project);
  const nanoseconds res = ts->scheduler->settings.min_resolution;
  // With a resolution of 500 ms the minimum test time is 1.5 s and the rerun limit 3 s. The limit
  // is a first value, which `schedule_collected` replaces outside discovery.
  ts->min_test_time = scheduler::checked_add(res, 1s, "min_test_time");
  ts->rerun_limit = scheduler::checked_add(ts->min_test_time, ts->min_test_time, "rerun_limit");
  return ts;
}

// The scheduler is given a pointer into `tasks`, so the task is stored first and must stay at that
// address.
Task* TestScheduler::stage(Task task) {
  Task& t = tasks.emplace_back(std::move(task));
  scheduler->stage_task(&t);
  return &t;
}

// Used for first runs (attempt 1) and for reruns, which share the test's definition but get a
// fresh task id and a higher attempt.
Task* TestScheduler::stage_single(TestDef& t, uint32_t attempt) {
  const TaskId id{scheduler->next_task_id++, std::nullopt};
  WorkerTask item =
      t.create_worker_task(id, scheduler->settings.attempts_limit, scheduler->settings.worker_attempts, attempt);
  return stage(Task::create(&t.task_def, {Subtask{&t.task_def, std::move(item)}}));
}

// Empties the registry into `baseline_map` and moves back each test that was collected. What
// remains in the map was known but not collected, and the second loop sorts it into deselected,
// deleted or redundant.
void TestScheduler::handle_collected(const std::vector<CollectedTest>& collected,
                                     const std::vector<std::string>& deselected, live::LangSession& lang) {
  scheduler::JobReport& rep = scheduler->report;
  rep.n_total = 0;
  rep.selected.n_expected = 0;
  rep.redundant.n_expected = 0;
  const nanoseconds t_default = std::max(min_test_time, default_time);
  TestRegistry& reg = registry();
  const live::LoadPlan& plan = selection->load_plan();
  auto baseline_map = std::exchange(reg.tests, {});
  const bool keep_modules = !discovery && config->run.keep_modules;

  uint64_t n_new = 0, n_recollected = 0;
  // Every test the run holds says why it runs: with no baseline, why there is none; else a
  // test no baseline knows is new.
  const std::string no_baseline = selection->no_baseline_why();
  absl::flat_hash_set<std::string_view> modules_seen;
  std::vector<std::pair<std::string, std::vector<TestDef*>>> groups;
  absl::flat_hash_map<std::string, size_t> group_index;
  std::string_view run_module;
  std::vector<TestDef*> run;
  absl::flat_hash_set<std::string_view> closed;
  const std::string* previous_id = nullptr;

  for (const CollectedTest& c : collected) {
    std::vector<const TestFixture*> fixtures;
    // A name the registry does not know is left out, so it adds neither time nor an error.
    for (const std::string& name : c.fixtures)
      if (const TestFixture* f = reg.fixture(name)) fixtures.push_back(f);
    // The test's own timeout wins, then the project's default, then zero.
    const nanoseconds timeout = c.timeout ? *c.timeout : project.default_test_timeout.value_or(0ns);

    TestDef* t = nullptr;
    // Extracting the node leaves the `TestDef` at its address, so the task definitions that point
    // to it stay good.
    if (auto node = baseline_map.extract(c.nodeid)) {
      n_recollected += 1;
      t = node.mapped().get();
      // Summed afresh because the collected fixtures replace the test's earlier ones. The loop
      // reads `fixtures`, so the move into the test has to follow it.
      nanoseconds fixture_time{0};
      for (const TestFixture* f : fixtures) fixture_time = saturating_add(fixture_time, clamp_stored_duration(f->duration));
      t->fixtures = std::move(fixtures);
      t->task_def.fixture_time = fixture_time;
      t->task_def.queue = c.queue;
      t->tail_run = c.tail_run;
      t->max_runs = c.max_runs;
      t->task_def.single_attempt = c.max_runs == uint8_t{1};
      t->timeout = std::max(timeout, 0ns);
      // Collected, so in the command line's scope (a text file's tests have no scope module
      // to say so).
      t->task_def.select.in_scope = true;
      // Back in the registry at once, so a second mention of the id is caught by the `find` below
      // instead of being taken for a new test.
      reg.tests.insert(std::move(node));
    } else if (reg.find(c.nodeid) != nullptr) {
      // The vassal named the id twice: one definition and one task are enough.
      log::warn(kTestSchedulerLog, "Test collected twice: {}", c.nodeid);
      continue;
    } else {
      n_new += 1;
      nanoseconds expected = t_default;
      // A new test has no time of its own, so it borrows from the closest smaller id still in
      // `baseline_map`, often a neighbour in the same file. With a default of 1.5 s, a neighbour
      // of 4 s gives 4 s and one of 0.2 s gives 1.5 s.
      auto below = baseline_map.lower_bound(c.nodeid);
      if (below != baseline_map.begin()) expected = std::max(expected, std::prev(below)->second->task_def.own_time);
      const std::string_view id = reg.intern(c.nodeid);
      // `fixtures` is passed as a copy because the fallback below still needs it.
      t = selection->add_test(id, expected, lang, fixtures, c.queue, c.tail_run, c.max_runs, timeout);
      if (t == nullptr) {
        // Stopping here would end the run on a partial schedule; the test still runs, keyed
        // by the file part of its id. A text file's tests are always collected.
        if (python_source(module_of_id(id)))
          log::error(kTestSchedulerLog, "Collected test {} does not resolve to a project source module; scheduling it anyway",
                     c.nodeid);
        else
          log::debug(kTestSchedulerLog, "Collected test {} is in a text file; scheduling it by that file", c.nodeid);
        t = reg.add_file_test(id, expected, std::move(fixtures), c.queue, c.tail_run, c.max_runs, timeout);
      }
      t->task_def.select.in_scope = true;
      // Selected, so that neither the collect filter nor the skipping of redundant groups can
      // leave a new test out.
      t->task_def.select.selected = true;
      if (t->task_def.select.reasons.empty())
        t->task_def.select.reasons.push_back(no_baseline.empty() ? std::string("new test: no record in the baseline")
                                                                 : no_baseline);
    }
    modules_seen.insert(t->module);
    const std::string* prev = std::exchange(previous_id, &c.nodeid);
    // In discovery the registry is now up to date for this test, and `schedule_collected` plans it
    // later.
    if (discovery) continue;

    if (c.group) {
      // The index keeps groups in the order of their first mention: tests of groups a, b, a get
      // positions 0, 1, 0, and the third joins the first.
      auto [it, inserted] = group_index.try_emplace(*c.group, groups.size());
      if (inserted) groups.emplace_back(*c.group, std::vector<TestDef*>{});
      groups[it->second].second.push_back(t);
    } else if (keep_modules) {
      // A change of module closes the current run. Modules a, a, b, a give three groups of 2, 1
      // and 1 tests, with a warning when a comes back. A test with a named group does not pass
      // here and leaves the run open.
      if (!run.empty() && run_module != t->module) {
        if (closed.contains(t->module))
          log::warn(kTestSchedulerLog, "Test module interleaved: {} after {}", c.nodeid, prev ? *prev : std::string());
        closed.insert(run_module);
        create_test_group(std::exchange(run, {}), std::string(run_module));
      }
      if (run.empty()) run_module = t->module;
      run.push_back(t);
    } else if (!plan.collect_filter || t->task_def.select.selected) {
      // With a collect filter in force, a test that is not selected stays in the registry without
      // a task.
      stage_single(*t, 1);
    }
  }
  // No change of module follows the last run, so it is closed here.
  if (!run.empty()) create_test_group(std::exchange(run, {}), std::string(run_module));
  for (auto& [name, members] : groups)
    create_test_group(std::move(members), std::string(reg.intern(fmt::format("group:{}", name))));

  const std::unordered_set<std::string> deselected_ids(deselected.begin(), deselected.end());
  uint64_t n_deselected = 0, n_deleted = 0, n_redundant = 0;
  std::vector<std::string> not_collected;
  while (!baseline_map.empty()) {
    auto node = baseline_map.extract(baseline_map.begin());
    TestDef& t = *node.mapped();
    const std::string& id = node.key();
    scheduler::SelectResult& sel = t.task_def.select;
    // Tested before the deletion cases, so a test that is out of scope, or whose module failed to
    // load, is not mistaken for a deleted one.
    if (deselected_ids.contains(id) || !sel.in_scope || selection->failed_to_load(t.module)) {
      sel.in_scope = false;
      n_deselected += 1;
    } else if (plan.names.contains(t.module)) {
      log::info(kTestSchedulerLog, "Test deleted: {}", id);
      n_deleted += 1;
      // The definition leaves the registry's tests but is kept alive in `dropped`, since a task
      // definition may still point to it.
      dropped.push_back(std::move(node.mapped()));
      continue;
    } else if (modules_seen.contains(t.module)) {
      // The plan does not name this module, yet other tests of it were collected, so the missing
      // id points to a name that changes between runs.
      log::error(kTestSchedulerLog, "Test deleted but module was not modified, suspected unstable test name: {}", id);
      n_deleted += 1;
      dropped.push_back(std::move(node.mapped()));
      continue;
    } else {
      if (!plan.collect_filter) log::error(kTestSchedulerLog, "Test not collected but load filter not applied: {}", id);
      if (sel.selected) {
        log::error(kTestSchedulerLog, "Test selected but not collected: {}", id);
        // The id is copied because `id` refers to the node's key, and the node is moved back into
        // the registry below.
        not_collected.push_back(id);
      }
      n_redundant += 1;
    }
    reg.tests.insert(std::move(node));
  }
  if (n_deleted != 0 || n_redundant != 0 || n_deselected != 0)
    log::info(kTestSchedulerLog, "Some baseline tests were not collected: deleted={} redundant={} deselected={} [new={} recollected={}]",
              n_deleted, n_redundant, n_deselected, n_new, n_recollected);
  // A selected test that was not collected would pass unseen: the job fails instead.
  if (!not_collected.empty())
    throw Error(fmt::format("{} selected test(s) were not collected, first: {}", not_collected.size(),
                            not_collected.front()));
  // Runs once the registry is whole again, and not at all when a selected test is missing.
  selection->copy_excluded_coverage(lang);
}

// Makes one task with a subtask for each test, so the tests are scheduled as a unit. One selected
// test selects them all: of three tests with one selected, all three run. If none is selected, the
// group is dropped under `skip_redundant` and otherwise still staged.
void TestScheduler::create_test_group(std::vector<TestDef*> tests, std::string name) {
  const bool any = std::any_of(tests.begin(), tests.end(), [](const TestDef* t) { return t->task_def.select.selected; });
  if (!any && config->run.skip_redundant) return;
  for (TestDef* t : tests) t->task_def.select.selected = any;
  // Read now for the log line, since `tests` is moved into the group definition below.
  const size_t n = tests.size();
  absl::InlinedVector<Subtask, 1> subtasks;
  for (TestDef* t : tests) {
    const TaskId id{scheduler->next_task_id++, std::nullopt};
    subtasks.push_back(Subtask{
        &t->task_def,
        t->create_worker_task(id, scheduler->settings.attempts_limit, scheduler->settings.worker_attempts, 1)});
  }
  // The definition goes into the registry first, because the task keeps the address of the stored
  // one and `handle_task_finished` looks it up by that address.
  TestTaskDef& def = registry().add_task_def(TestTaskDef{TestTaskGroup{TestGroupDef::create(name, std::move(tests))}});
  stage(Task::create(&def.task_def(), std::move(subtasks)));
  log::info(kTestSchedulerLog, "Created test group {} with {} tests", name, n);
}

void TestScheduler::schedule_collected() {
  update_job_report(registry(), selection->load_plan(), scheduler->settings, scheduler->parallel, scheduler->report,
                    false);
  if (discovery) {
    plan_discovery();
    return;
  }
  TestWorkPlanner planner(registry().test_tasks);
  scheduler->reconcile(planner);
  scheduler->finish_init();
  const scheduler::SchedulerSettings& s = scheduler->settings;
  // A share of 0.05 of an estimated 600 s lets a test of up to 30 s rerun, or longer if
  // `rerun_time_cap` is higher. The estimate is read after `reconcile` has planned the tasks.
  const double share = s.rerun_time_share * secs(scheduler->estimated_duration);
  // The share is held to one year so that the conversion to nanoseconds cannot overflow. A share
  // that is not finite or not positive counts as zero, which leaves the cap alone in force.
  const nanoseconds by_share = std::isfinite(share) && share > 0
                                   ? std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(
                                         std::min(share, secs(std::chrono::hours(24 * 365)))))
                                   : 0ns;
  rerun_limit = std::max(s.rerun_time_cap, by_share);
}

void TestScheduler::post_events() {
  if (discovery) {
    dispatch_pending_discovery();
    return;
  }
  TestWorkPlanner planner(registry().test_tasks);
  scheduler->check_reconcile(planner);
}

// Discovery sends its work from `post_events` and has no timed pass to wait for.
std::optional<std::chrono::nanoseconds> TestScheduler::until_next_pass() const {
  if (discovery) return std::nullopt;
  return scheduler->until_reconcile();
}

// Returns whether the task has been rescheduled. A failed single test is staged again if it has
// attempts left, its markers allow it, and it is either known as flaky or within the limits on
// time and failures.
bool TestScheduler::handle_task_finished(const scheduler::TaskFinishedMsg& msg, Task& task, bool duplicate) {
  // A second report of one subtask (a vassal's made-up time-out and the worker's own result,
  // a replay) must not stage a second rerun.
  if (task.rescheduled || duplicate) return task.rescheduled;
  TestRegistry& reg = registry();
  auto it = reg.test_tasks.find(task.def);
  if (it == reg.test_tasks.end()) fatal(fmt::format("finished task {} has no test definition", task.def->name));
  const auto* single = std::get_if<TestTaskTest>(&it->second->v);
  // A group's tests are not rerun on their own.
  if (single == nullptr) return false;
  TestDef& t = *single->test;
  const std::string& name = t.task_def.name;

  // The result arrives as a plain number, so a value past the last known one becomes `NotSet`
  // before it is used as an enum.
  const SpanResult r = msg.span.result > static_cast<uint8_t>(SpanResult::Timeout)
                           ? SpanResult::NotSet
                           : static_cast<SpanResult>(msg.span.result);
  const bool failure = scheduler::counts_as_failed(r);
  if (failure) {
    const scheduler::SchedulerSettings& s = scheduler->settings;
    const uint32_t attempt = task.get_single_subtask().item.attempt;
    std::optional<std::string_view> reason;
    if (attempt >= s.attempts_limit) {
    } else if (!t.tail_run.value_or(project.flaky_tail_run)) {
      // The test's own marker overrides the project's default in both directions.
      log::info(kTestSchedulerLog, "Not rescheduling test {}, flaky_tail_run marker={} default={}", name,
                optional_form(t.tail_run), project.flaky_tail_run);
    } else if (t.max_runs) {
      // Any `max_runs` marker, even 1, turns off the scheduler's rerun, so the two ways of
      // retrying do not add up.
      log::info(kTestSchedulerLog, "Not rescheduling test {}, flaky marker handles retry (max_runs={})", name,
                optional_form(t.max_runs));
    } else if (std::any_of(t.baselines.begin(), t.baselines.end(),
                           [](const auto& b) { return b.second.result == SpanResult::OkFlaky; })) {
      // A test already flaky in a baseline skips the time and failure limits below.
      reason = "flaky in baseline";
    } else {
      // The larger of expected and measured time counts, so a slow test that failed early is still
      // held to be slow. The unsigned elapsed time is capped first so that it cannot turn
      // negative.
      const nanoseconds took = std::max(t.task_def.max_expected_time(),
                                        nanoseconds(std::min<uint64_t>(msg.span.elapsed, INT64_MAX)));
      const scheduler::JobReport& rep = scheduler->report;
      const uint64_t failed = rep.new_.failed.num + rep.selected.failed.num + rep.redundant.failed.num;
      // With 200 tests and a share of 0.05 the budget is 10: ten failures still allow a rerun,
      // eleven do not. The product is rounded down, so 10 tests give a budget of 0.
      const double share = static_cast<double>(reg.tests.size()) * s.rerun_failure_share;
      const uint64_t budget = share > 0 ? static_cast<uint64_t>(share) : 0;
      if (took > rerun_limit) {
        log::info(kTestSchedulerLog, "Not rescheduling test {}, too long: {:.1f}s > {:.1f}s", name, secs(took), secs(rerun_limit));
      } else if (failed > budget) {
        log::info(kTestSchedulerLog, "Not rescheduling test {}, too many failures: {} > {}", name, failed, budget);
      } else {
        reason = "might be flaky";
      }
    }
    if (reason) {
      const Task* rerun = stage_single(t, attempt + 1);
      log::info(kTestSchedulerLog, "Rescheduling test, {}: {}, id=#{} attempt={}", *reason, name,
                rerun->subtasks.front().item.task_id, attempt + 1);
      task.rescheduled = true;
    }
  }
  // A test that was not selected was expected to pass as before, so its failure means the
  // selection missed something. It is logged with its baselines even when a rerun has been staged.
  if (failure && !t.task_def.select.selected) {
    std::string marks;
    for (const auto& [job, b] : t.baselines) {
      if (!marks.empty()) marks += ", ";
      fmt::format_to(std::back_inserter(marks), "hits={} bad={}: {} branch={} commit={}", b.hits,
                     scheduler::counts_as_failed(b.result), job->pretty_id, job->branch, job->git_hash);
    }
    log::error(kTestSchedulerLog, "TEST *MISS*: {} failed, but was unmodified from baselines {}", name, marks);
  }
  return task.rescheduled;
}

void TestScheduler::log_report() {
  const scheduler::JobReport& rep = scheduler->report;
  const nanoseconds planned_load = selection->load_plan().eta_loaded.load_time;
  const nanoseconds planned_test = scheduler->estimated_duration;
  nanoseconds actual_load{0}, actual_test{0};
  if (rep.run_start_time) {
    // Load time runs from the job's start to the start of the run, and test time from there until
    // now. Both stay zero if the run never started, and a clock that steps back cannot make them
    // negative.
    actual_load = std::max(0ns, *rep.run_start_time - scheduler->job.start_time);
    actual_test = std::max(0ns, scheduler->clock().utc_now() - *rep.run_start_time);
  }
  nanoseconds cpu{0};
  uint64_t retries = 0;
  // Adds up time over all three selection groups and their result kinds. The total saturates
  // instead of overflowing.
  for (const scheduler::SelectResultGroup* g : {&rep.new_, &rep.selected, &rep.redundant}) {
    for (const scheduler::TaskResultGroup* r :
         {&g->passed, &g->passed_flaky, &g->xfail, &g->xpass, &g->failed, &g->skipped_in_code})
      cpu = saturating_add(cpu, nanoseconds(std::min<uint64_t>(r->nanos, INT64_MAX)));
    retries += g->n_total_retries;
  }
  uint64_t batches = 0, stolen = 0, reconnects = 0;
  for (const auto& [n, link] : scheduler->workers) {
    batches += link.batch;
    stolen += link.stolen.size();
    reconnects += link.reconnects;
  }
  std::string extra;
  // Lines for retries, stolen tasks and reconnects appear only when there were some. Each starts
  // with its own line break, because the text is appended directly after the file count.
  if (retries > 0) extra += fmt::format("\n  retries              {}", retries);
  if (stolen > 0) extra += fmt::format("\n  stolen tasks         {}", stolen);
  if (reconnects > 0) extra += fmt::format("\n  reconnects           {}", reconnects);
  log::info(kTestSchedulerLog,
            "\n"
            "======================= scheduler report ========================\n"
            "  workers              {}  ({} batches)\n"
            "  files loaded         {}{}\n"
            "\n"
            "                       planned    actual\n"
            "  cpu (all workers)              {:>6.1f}s\n"
            "  load time            {:>6.1f}s    {:>6.1f}s\n"
            "  test time            {:>6.1f}s    {:>6.1f}s\n"
            "  total                {:>6.1f}s    {:>6.1f}s\n"
            "================================================================",
            scheduler->workers.size(), batches, rep.total_files, extra, secs(cpu), secs(planned_load),
            secs(actual_load), secs(planned_test), secs(actual_test), secs(saturating_add(planned_load, planned_test)),
            secs(saturating_add(actual_load, actual_test)));
}

}  // namespace vorn::run
