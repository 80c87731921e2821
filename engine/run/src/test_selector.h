// The master's test selection: which earlier runs (baselines) the current program is compared
// with, in a fixed order of sources, and the marks each one leaves on the tests. A test that a
// change may affect is never left out: a baseline that cannot tell requires all its tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/time_fmt.h"
#include "env/git_worktree.h"
#include "run/changed_files.h"
#include "graph_serde/mem/stable_alloc.h"
#include "live/lang_session.h"
#include "live/load_plan.h"
#include "pgraph/core_pgraph.h"
#include "pgraph/job_ref.h"
#include "pgraph/pgraph_diff.h"
#include "pgraph/pgraph_walker.h"
#include "run/master_config.h"
#include "run/test_registry.h"
#include "scheduler/parallel.h"
#include "scheduler/planner.h"

namespace vorn::api {
class ChClientSync;
}
namespace vorn::db {
struct JobStatus;
}
namespace vorn::kv {
class KvProvider;
}

namespace date {
class time_zone;
}

namespace vorn::run {

// What the selection reads of the run besides the live session's settings (database and
// key-value addresses, `skip_redundant`). The session orchestration fills it.
struct SelectSettings {
  // References given by vorn_baseline, then those of vorn_rerun_unhealthy, in that order.
  std::vector<std::string> forced_refs;
  std::optional<pgraph::JobRef> rerun;  // the earlier job this one reruns
  bool rerun_unhealthy = false;         // vorn_rerun_unhealthy named at least one job
  bool postmerge_search = true;
  MasterConfig master;                  // the post-merge branch patterns
  std::string commit;                   // the run's commit id; may be empty
  std::optional<env::GitWorktree> worktree;
  std::chrono::nanoseconds default_timeout{0};  // the project's test time-out; zero: none
  // Short job references ("j0312.4"): the zone of job dates (nullptr: UTC) and the clock
  // that says what today is (empty: the system clock).
  const date::time_zone* job_zone = nullptr;
  std::function<UtcTime()> now;
};

// One loaded baseline: its comparison with the current graph and what its walk left reusable.
struct LoadedBaseline {
  std::unique_ptr<pgraph::PGraphDiff> diff;
  pgraph::WalkResult walk;
  // The address of its job keys the tests' per-baseline entries (`TestDef::baselines`); the
  // reports `load_baseline` returns are copies with jobs of their own. The job outlives the
  // baseline in `TestSelector::baseline_jobs`.
  pgraph::BaselineReport report;
};

class TestSelector {
 public:
  // `scheduler_arena` is the test scheduler's; the selector keeps an arena of its own for the
  // jobs of the stored graphs it loads (each graph is decoded into an arena of its own).
  TestSelector(graph_serde::StableAllocRef scheduler_arena, SelectSettings settings);

  // First: the baselines' reports and the jobs below hold boxes in it, destroyed before it.
  graph_serde::StableAllocRef alloc;
  live::LoadPlan load_plan;
  live::TestScope test_scope;  // stored by the master session before load_baselines
  // A change reached code that ran while the tests were collected: every scope module is
  // collected again, so an import that now fails shows in any test module.
  bool recollect_all = false;
  bool ancestry_searched = false;
  std::set<Uuid> unloadable_jobs;  // stored jobs whose graph could not be loaded
  std::vector<std::string> ancestry;  // the commits `load_ancestry_baseline` searched
  std::vector<LoadedBaseline> baselines;  // in load order
  TestRegistry registry;
  // The loaded baselines' jobs (in `alloc`), kept for the whole run once
  // the baselines are dropped: the tests' per-baseline entries still name them (the redundant
  // and the missed-test lines).
  std::vector<graph_serde::StableBox<pgraph::JobRef>> baseline_jobs;
  std::optional<pgraph::BaselineReport> target_baseline;  // the job row's master_baseline_id
  std::optional<pgraph::BaselineReport> branch_baseline;  // the job row's branch_baseline_id
  SelectSettings settings;
  // Why the run has no baseline at all (every test runs); empty when one was loaded or the
  // run asked for none.
  std::string no_baseline_why;

  // Forced references, else the rerun's baseline, the branch's best, then the post-merge
  // branches; writes the chosen baselines' ids (and, for reruns, the trigger) into `job`.
  // Throws only when the database client cannot be made ("connect to DB during master
  // startup") or a forced reference cannot be looked up ("Failed to load forced baseline job
  // '{}': {}"); every other failure leaves fewer baselines.
  void load_baselines(live::LangSession& lang, db::JobStatus& job);

  // The best baseline of `branch`, loaded; nothing when there is none or it cannot be loaded.
  std::optional<pgraph::BaselineReport> load_branch_best_baseline(const api::ChClientSync& ch,
                                                                  live::LangSession& lang, db::JobStatus& job,
                                                                  const std::string& branch, bool primary);
  // Post-merge baselines along the checkout's ancestry, then (when still none) the nearest
  // ancestor's job of any branch, then the remaining branches' best.
  void load_postmerge_baselines(const api::ChClientSync& ch, live::LangSession& lang, db::JobStatus& job);
  // The newest finished job on the nearest commit of HEAD's history (the merge base with the
  // default branch included) that has one, of any branch: a new branch's parent. Once.
  void load_ancestry_baseline(const api::ChClientSync& ch, live::LangSession& lang, db::JobStatus& job);
  // Sets `no_baseline_why`: no job of this project at all, none on this history, or jobs of
  // these commits stored under another project identity.
  void explain_no_baseline(const api::ChClientSync& ch, const db::JobStatus& job);

  // Loads one stored run, registers its tests and marks what the changes since then affect.
  // Throws (after logging) when the key-value client or the stored graph fails; the
  // registry is then untouched.
  pgraph::BaselineReport load_baseline(pgraph::JobRef job_ref, live::LangSession& lang, db::JobStatus& job,
                                       bool rerun, bool primary);
  // The same over a key-value provider the caller made.
  pgraph::BaselineReport load_baseline(pgraph::JobRef job_ref, kv::KvProvider& kv, live::LangSession& lang,
                                       db::JobStatus& job, bool rerun, bool primary);
  // Compares an already decoded stored graph (its objects in `arena`) and marks the tests.
  // `recorded`: the changed files its job recorded when it started (none for an older job).
  pgraph::BaselineReport compare_baseline(graph_serde::StableAllocRef arena, pgraph::CorePGraph stored,
                                          live::LangSession& lang, db::JobStatus& job, bool rerun, bool primary,
                                          const WorktreeFiles* recorded = nullptr);

  // The baseline's fixtures and tests into the registry, counted into `report`.
  void load_baseline_tests(const pgraph::CorePGraph& baseline, pgraph::BaselineReport& report,
                           live::LangSession& lang);

  // The selection report: one debug line and one info block.
  void log_report(const scheduler::ParallelConfig& config, const scheduler::RangesPlan& selected_plan,
                  const scheduler::RangesPlan& full_plan) const;
};

}  // namespace vorn::run
