/*
 * Chooses which tests a run must execute by comparing the live program graph with graphs stored by
 * earlier jobs. `load_baselines` finds those jobs through forced references, a rerun's job, the
 * job's own branch, post-merge branches or the commit history, and `load_baseline` fetches each
 * stored graph. `compare_baseline` then registers the graph's tests, diffs it against the live
 * graph and marks the required tests in the shared registry. Marks of several baselines add up
 * there, so the tests that all their baselines require are settled only after the last comparison.
 * A search that finds nothing leaves its reason in `no_baseline_why`.
 */
#include "run/test_selector.h"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "api/db/ch_client.h"
#include "api/error.h"
#include "api/find_baseline.h"
#include "api/job_lookup.h"
#include "base/error.h"
#include "base/log.h"
#include "db/job_status.h"
#include "live/session.h"
#include "live/session_config.h"
#include "pgraph/usage_index.h"
#include "py_source/py_session.h"
#include "run/ancestry_jobs.h"
#include "run/changed_files.h"
#include "run/load_plan_update.h"
#include "run/select_report.h"
#include "run/select_walk.h"
#include "env/workspace.h"
#include "lpath/logical_path.h"
#include "live/load_plan.h"
#include "pgraph/coverage_hooks.h"
#include "run/test_registry.h"
#include "pgraph/job_ref.h"
#include "scheduler/parallel.h"
#include "scheduler/planner.h"
#include "api/db/ch_client.h"
#include "db/job_status.h"
#include "kv/provider.h"

namespace vorn::run {

using pgraph::BaselineReport;
using pgraph::CorePGraph;
using pgraph::CoverageSpan;
using pgraph::SpanResult;

namespace {

constexpr std::string_view kTestSelectorLog = "vorn::select";
// Commits of HEAD's history searched for a new branch's parent job.
constexpr size_t kAncestryDepth = 50;

// Spans of work outside the test itself; "program.load" is read again by the load check.
bool passed_over(std::string_view typ) {
  for (std::string_view t : {"subproc", "program.load", "cache", "remote", "server", "test.gen", "consumer",
                             "vorn.load.internal"})
    if (typ == t) return true;
  return false;
}

// The reference is borrowed from the session, which must keep its configuration for as long as the
// caller uses it.
const live::SessionConfig& session_config(live::LangSession& lang) {
  const std::shared_ptr<const live::SessionConfig>& c = lang.inner().config;
  check(c != nullptr, "master session without settings");
  return *c;
}

api::ChClientSync connect_db(const env::RoleConfig& role) {
  try {
    return api::ChClientSync::create(role);
  } catch (const std::exception&) {
    throw Error::wrap("connect to DB during master startup");
  }
}

bool has_glob(std::string_view pattern) { return pattern.find_first_of("*?[") != std::string_view::npos; }

// The module's path relative to the repository root, when its root is a project directory
// in the repository ("uri:sub" roots name the project's directory in the repository).
std::optional<std::string> repo_path(const lpath::LogicalRoot& root, const std::filesystem::path& rel_path,
                                     const std::filesystem::path& repo_root) {
  std::filesystem::path dir;
  if (const auto* uri = std::get_if<lpath::LogicalRoot::ProjectUri>(&root.value())) {
    // With root "uri:sub" and module `a/b.py` the result is `sub/a/b.py`. A URI without a colon
    // leaves `dir` empty, so the module path is taken from the repository root itself.
    const size_t colon = uri->uri.find(':');
    if (colon != std::string::npos) dir = uri->uri.substr(colon + 1);
  } else if (const auto* pp = std::get_if<lpath::LogicalRoot::ProjectPath>(&root.value())) {
    dir = pp->path.lexically_relative(repo_root);
    // An empty result means the two paths have no relative form, and a leading ".." means the
    // project lies outside the repository. Neither has a path that Git's file names could match.
    if (dir.empty() || *dir.begin() == "..") return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Normalizing drops the "." that a project at the repository root gets, so `./a.py` becomes
  // `a.py` and compares equal to the other repository paths.
  return (dir / rel_path).lexically_normal().generic_string();
}

// The counters with a job copy of its own.
BaselineReport copy_report(graph_serde::StableAlloc& arena, const BaselineReport& r) {
  BaselineReport c = BaselineReport::create(arena, *r.job);
  c.tests = r.tests;
  c.passed = r.passed;
  c.failed = r.failed;
  c.not_taken = r.not_taken;
  c.reusable_required = r.reusable_required;
  c.same_hash_modules = r.same_hash_modules;
  c.same_units_modules = r.same_units_modules;
  c.changes = r.changes;
  c.not_reusable = r.not_reusable;
  return c;
}

template <class F>
void for_each_source_module(const CorePGraph& g, F&& f) {
  for (const auto& box : g.modules) f(*box);
}

// Directories outside the project that modules were imported from (the interpreter's own,
// site-packages).
std::set<std::string> external_import_dirs(const CorePGraph& g) {
  // Display strings rather than pointers, because the set of a stored graph is compared with the
  // set of the live one and is needed after the stored graph has been moved away.
  std::set<std::string> out;
  for (const auto& env : g.module_envs)
    for (const auto& dir : env->import_path)
      if (!dir->source_root->is_project()) out.insert(dir->display());
  return out;
}

}  // namespace

TestSelector::TestSelector(graph_serde::StableAllocRef scheduler_arena, SelectSettings s)
    : alloc(graph_serde::StableAlloc::create()), settings(std::move(s)) {
  (void)scheduler_arena;  // test definitions live on the heap, owned by the registry
}

// Forced references replace every other search. Otherwise the order is the rerun's job, the job's
// own branch, the post-merge branches and last the commit history, which is tried only while both
// baseline slots are empty. A failed search falls through to the next one; a forced reference that
// cannot be looked up ends the whole load with an error.
void TestSelector::load_baselines(live::LangSession& lang, db::JobStatus& job) {
  const live::SessionConfig& config = session_config(lang);
  const api::ChClientSync ch = connect_db(config.role);

  if (!settings.forced_refs.empty()) {
    for (const std::string& ref : settings.forced_refs) {
      const api::ChClientSync client = connect_db(config.role);
      db::JobStatus row;
      try {
        row = client.block_on(
            [&] { return api::ApiContext(client.inner(), settings.job_zone, settings.now).get_job(ref); });
      } catch (const std::exception&) {
        throw Error(fmt::format("Failed to load forced baseline job '{}': {}", ref,
                                error_chain(std::current_exception())));
      }
      std::optional<BaselineReport> report;
      try {
        report = load_baseline(row.to_job_ref(), lang, job, false, true);
      } catch (const std::exception&) {
        continue;  // load_baseline logged why
      }
      // The first forced job that loads becomes the target baseline and a later one takes the
      // branch slot, so of three loadable references the first and the last end up in the slots.
      // The comparisons of all three still count in the registry.
      if (!target_baseline) {
        job.master_baseline_id = report->job->id;
        target_baseline = std::move(report);
      } else {
        job.branch_baseline_id = report->job->id;
        branch_baseline = std::move(report);
      }
    }
  } else {
    if (settings.rerun) {
      try {
        BaselineReport report = load_baseline(*settings.rerun, lang, job, true, false);
        job.branch_baseline_id = report.job->id;
        branch_baseline = std::move(report);
      } catch (const std::exception&) {
        log::warn(kTestSelectorLog, "Rerun of job {} without a saved baseline ({}); falling back to branch baselines",
                  settings.rerun->pretty_id, error_chain(std::current_exception()));
        job.trigger = "ci:rerun-fallback";
      }
    }
    // Reached with an empty slot both when no rerun was asked for and when the rerun's job could
    // not be loaded, which makes this the fallback the warning above speaks of.
    if (!branch_baseline) {
      if (std::optional<BaselineReport> report = load_branch_best_baseline(ch, lang, job, job.branch, true)) {
        job.branch_baseline_id = report->job->id;
        branch_baseline = std::move(report);
      }
    }
    if (settings.postmerge_search) load_postmerge_baselines(ch, lang, job);
    if (!target_baseline && !branch_baseline) load_ancestry_baseline(ch, lang, job);
    if (!target_baseline && !branch_baseline) explain_no_baseline(ch, job);
  }

  // No baseline can skip a test that every baseline holding it requires (or none holds).
  for (auto& [id, test] : registry.tests) {
    scheduler::SelectResult& sel = test->task_def.select;
    // A test held by two baselines and required by one compares 1 with 2 and is not selected here;
    // required by both, it compares 2 with 2 and is. This needs the final counts, so it must come
    // after the last baseline is loaded.
    if (sel.n_required == sel.n_baselines) sel.selected = true;
  }
  load_plan.report_savings = load_plan.collect_filter && !settings.rerun_unhealthy;
  // The directories the vassals collect follow the marks. Without this the filter is on with
  // no directory listed, and a selected test (one that failed in the baseline) is never
  // collected. Only the Python session has a workspace to place the directories in.
  if (auto* py = dynamic_cast<py_source::PySession*>(&lang)) update_load_plan(*this, py->workspace());
}

// Finds the branch's best job and compares against it. Each failure ends in nullopt instead of an
// exception, so callers can go on to the next branch; a branch without a job is normal and logged
// only as information.
std::optional<BaselineReport> TestSelector::load_branch_best_baseline(const api::ChClientSync& ch,
                                                                     live::LangSession& lang, db::JobStatus& job,
                                                                     const std::string& branch, bool primary) {
  db::JobStatus row;
  try {
    row = api::find_baseline::Request{job.profile_uri, branch, false}.handle_sync(ch);
  } catch (const api::Error& e) {
    if (e.kind() == api::ErrorKind::NotFound) {
      log::info(kTestSelectorLog, "No baseline found in branch {}", branch);
    } else {
      log::error(kTestSelectorLog, "Failed looking for baseline in branch {}: {}", branch, e.message());
    }
    return std::nullopt;
  } catch (const std::exception&) {
    log::error(kTestSelectorLog, "Failed looking for baseline in branch {}: {}", branch,
               error_chain(std::current_exception()));
    return std::nullopt;
  }
  try {
    return load_baseline(row.to_job_ref(), lang, job, false, primary);
  } catch (const std::exception&) {
    return std::nullopt;  // load_baseline logged why
  }
}

// Looks first for jobs of recent ancestor commits on the post-merge branches, then falls back to
// the best job of each branch still without one. Each job that loads adds its marks to the
// registry, but only the first becomes the target baseline.
void TestSelector::load_postmerge_baselines(const api::ChClientSync& ch, live::LangSession& lang,
                                            db::JobStatus& job) {
  std::vector<std::string> branches;
  // Patterns are left out because the lookups below need exact branch names. The job's own branch
  // is left out because `load_baselines` has already searched it, and repeats are dropped so that
  // one branch is not loaded twice.
  for (const std::string& p : settings.master.postmerge_branches())
    if (!has_glob(p) && p != job.branch && std::find(branches.begin(), branches.end(), p) == branches.end())
      branches.push_back(p);
  if (branches.empty()) return;

  std::vector<std::string> commits;
  if (settings.worktree) commits = settings.worktree->list_ancestry(10);
  // The run's own commit is added when the worktree is absent or its walk did not list it, so a
  // commit known from the settings alone can still find a job.
  if (!settings.commit.empty() && std::find(commits.begin(), commits.end(), settings.commit) == commits.end())
    commits.push_back(settings.commit);

  std::vector<db::JobStatus> rows;
  if (!commits.empty()) {
    try {
      rows = ch.block_on([&] { return query_ancestry_jobs(ch.inner(), commits, branches, job.profile_uri); });
    } catch (const std::exception&) {
      log::warn(kTestSelectorLog, "Cannot query baseline jobs for {} ancestry commits: {}", commits.size(),
                error_chain(std::current_exception()));
      rows.clear();
    }
  }

  // Commits form the outer loop, so their order in the list decides which job is tried first, not
  // the order in which the query returned the rows.
  for (const std::string& commit : commits) {
    if (branches.empty()) break;
    for (const db::JobStatus& row : rows) {
      if (row.git_hash != commit) continue;
      auto branch = std::find(branches.begin(), branches.end(), row.branch);
      if (branch == branches.end()) continue;
      log::info(kTestSelectorLog, "Found baseline job {} for commit {} on post-merge branch {}", row.id, commit, row.branch);
      try {
        BaselineReport report = load_baseline(row.to_job_ref(), lang, job, false, false);
        // The branch is struck off only once its job has loaded. After a failure it stays in the
        // list, so another row or the per-branch lookup below can still serve it. The iterator is
        // invalid from here on.
        branches.erase(branch);
        if (!target_baseline) {
          job.master_baseline_id = report.job->id;
          target_baseline = std::move(report);
        }
      } catch (const std::exception&) {
        log::warn(kTestSelectorLog, "Cannot load baseline job {} for commit {}: {}", row.id, commit,
                  error_chain(std::current_exception()));
      }
    }
  }

  // A branch's parent before the default branch's newest job, which may be far from HEAD.
  if (!target_baseline && !branch_baseline) load_ancestry_baseline(ch, lang, job);
  // Only branches that gave no loadable job above are left. They are loaded even when a target
  // baseline is already set, since their marks and test entries count in the registry as well.
  for (const std::string& branch : branches) {
    std::optional<BaselineReport> report = load_branch_best_baseline(ch, lang, job, branch, false);
    if (report && !target_baseline) {
      job.master_baseline_id = report->job->id;
      target_baseline = std::move(report);
    }
  }
}

// Takes the first loadable job of any branch whose commit is in this history and makes it the
// target baseline. Query and load failures are logged and leave the slot empty.
void TestSelector::load_ancestry_baseline(const api::ChClientSync& ch, live::LangSession& lang, db::JobStatus& job) {
  // The flag is set before the work starts, so the search runs once per selector whatever its
  // outcome. `load_postmerge_baselines` may have run it already when `load_baselines` calls it
  // again.
  if (std::exchange(ancestry_searched, true)) return;
  if (settings.worktree) {
    ancestry = settings.worktree->list_ancestry(kAncestryDepth);
    // A branch longer than the walk still meets the default branch somewhere.
    if (std::optional<std::string> base = settings.worktree->merge_base_with(settings.worktree->default_branch))
      if (std::find(ancestry.begin(), ancestry.end(), *base) == ancestry.end()) ancestry.push_back(std::move(*base));
  }
  // "unknown" is the placeholder for a missing commit and would match no history, so it is kept
  // out of the query.
  if (!settings.commit.empty() && settings.commit != "unknown" &&
      std::find(ancestry.begin(), ancestry.end(), settings.commit) == ancestry.end())
    ancestry.push_back(settings.commit);
  if (ancestry.empty()) return;

  std::vector<db::JobStatus> rows;
  try {
    rows = ch.block_on([&] { return query_ancestry_baselines(ch.inner(), ancestry, job.profile_uri); });
  } catch (const std::exception&) {
    log::warn(kTestSelectorLog, "Cannot query baseline jobs for {} ancestry commits: {}", ancestry.size(),
              error_chain(std::current_exception()));
    return;
  }
  // The walk over `ancestry` sets the priority: each job of one commit is tried before the next
  // commit, and the first success returns.
  for (const std::string& commit : ancestry) {
    for (const db::JobStatus& row : rows) {
      // A job the branch or post-merge lookups already failed to load (one that ended before
      // its graph was stored) is not tried, nor warned of, again.
      if (row.git_hash != commit || unloadable_jobs.contains(row.id)) continue;
      log::info(kTestSelectorLog, "Found baseline job {} of branch {} for ancestor commit {}", row.id, row.branch, commit);
      try {
        BaselineReport report = load_baseline(row.to_job_ref(), lang, job, false, false);
        job.master_baseline_id = report.job->id;
        target_baseline = std::move(report);
        return;
      } catch (const std::exception&) {
        log::warn(kTestSelectorLog, "Cannot load baseline job {} for commit {}: {}", row.id, commit,
                  error_chain(std::current_exception()));
      }
    }
  }
}

// Narrows down the cause in steps: jobs of this history under another project, then jobs of this
// project outside this history, then no jobs at all. It only builds a message, so a failing query
// becomes the reason instead of stopping the run.
void TestSelector::explain_no_baseline(const api::ChClientSync& ch, const db::JobStatus& job) {
  auto newest = [&](const std::vector<std::string>& commits, const std::optional<std::string>& profile) {
    return ch.block_on([&] { return newest_finished_job(ch.inner(), commits, profile); });
  };
  const std::string branch = job.branch.empty() ? std::string("(detached HEAD)") : job.branch;
  try {
    if (!ancestry.empty()) {
      // Asked without a profile so that jobs stored under another one show up. If the newest job
      // has this run's own profile, the mismatch is not the cause and the next question is tried.
      if (std::optional<db::JobStatus> other = newest(ancestry, std::nullopt); other && other->profile_uri != job.profile_uri) {
        no_baseline_why = fmt::format(
            "no baseline: the jobs of this history were stored for project `{}`, this run is `{}` (a different origin "
            "URL or profile)",
            other->profile_uri, job.profile_uri);
        return;
      }
    }
    if (std::optional<db::JobStatus> any = newest({}, job.profile_uri)) {
      no_baseline_why = fmt::format(
          "no baseline: no stored job of branch `{}` nor of any of its {} newest commits (the newest job of this "
          "project is of branch `{}`)",
          branch, ancestry.size(), any->branch);
      return;
    }
    no_baseline_why = fmt::format("no baseline: no stored job of project `{}` yet", job.profile_uri);
  } catch (const std::exception&) {
    no_baseline_why = fmt::format("no baseline: the stored jobs cannot be read ({})", error_chain(std::current_exception()));
  }
}

// Opens the key-value store for one load and hands over to the overload below. Failures are logged
// and thrown on, so callers that catch them need not log again.
BaselineReport TestSelector::load_baseline(pgraph::JobRef job_ref, live::LangSession& lang, db::JobStatus& job,
                                           bool rerun, bool primary) {
  std::unique_ptr<kv::KvProvider> kv;
  try {
    kv = kv::connect(session_config(lang).role);
  } catch (const std::exception&) {
    const Error e = Error::wrap("Cannot create kv client");
    log::error(kTestSelectorLog, "{}", e.chain());
    throw e;
  }
  return load_baseline(std::move(job_ref), *kv, lang, job, rerun, primary);
}

BaselineReport TestSelector::load_baseline(pgraph::JobRef job_ref, kv::KvProvider& kv, live::LangSession& lang,
                                           db::JobStatus& job, bool rerun, bool primary) {
  // An arena of its own: the graph goes once its coverage is copied (`copy_excluded_coverage`),
  // while the selector's arena holds the jobs to the end of the run.
  graph_serde::StableAllocRef graph_arena = graph_serde::StableAlloc::create();
  // Held in an optional so that the graph can be built inside the `try` and moved into the
  // comparison after it.
  std::optional<CorePGraph> stored;
  try {
    stored.emplace(live::Session::load_by_job_id(graph_arena, job_ref.id, kv));
  } catch (const std::exception&) {
    // Remembered before the exception leaves, so that `load_ancestry_baseline` skips this job when
    // it meets it again under one of the commits.
    unloadable_jobs.insert(job_ref.id);
    log::warn(kTestSelectorLog, "Ignoring error getting baseline from KV server {} {}: {}", job_ref.pretty_id, job_ref.id,
              error_chain(std::current_exception()));
    throw;
  }
  // Only precision hangs on the record: without it every changed file counts.
  std::optional<WorktreeFiles> recorded;
  try {
    recorded = load_worktree_files(kv, job_ref.id);
  } catch (const std::exception&) {
    log::warn(kTestSelectorLog, "Cannot load the changed files recorded by {}: {}", job_ref.pretty_id,
              error_chain(std::current_exception()));
  }
  return compare_baseline(std::move(graph_arena), std::move(*stored), lang, job, rerun, primary,
                          recorded ? &*recorded : nullptr);
}

// Registers the stored tests, diffs the stored graph against the live one, marks what the
// differences require and keeps the result in `baselines`. It takes over the arena and the graph,
// and returns a separate copy of the counters for the caller's baseline slot.
BaselineReport TestSelector::compare_baseline(graph_serde::StableAllocRef arena, CorePGraph stored,
                                              live::LangSession& lang, db::JobStatus& job, bool rerun, bool primary,
                                              const WorktreeFiles* recorded) {
  // The report is created in the selector's arena, not the graph's, because its job must outlive
  // the stored graph.
  BaselineReport report = BaselineReport::create(*alloc, *stored.job);
  // Comes before any selection: the marks below name tests, and the counters filled here decide
  // whether a rerun picks the failed tests or all of them.
  load_baseline_tests(stored, report, lang);

  // Facts of the stored graph the comparison needs before the diff takes it.
  const std::string git_hash = stored.job->git_hash;
  const std::set<std::string> baseline_dirs = external_import_dirs(stored);
  BaselineFiles known{.recorded = recorded};
  // These paths are made relative to the repository, the same form as `module_paths` below, so
  // that both can be matched against changed files.
  if (settings.worktree) {
    for (const pgraph::NotLoadedFile& f : stored.not_loaded)
      if (f.source_root.get() != nullptr)
        if (std::optional<std::string> p = repo_path(*f.source_root, f.rel_path, settings.worktree->root))
          known.never_loaded.insert(std::move(*p));
  }
  live::Session& session = lang.inner();

  // From here `stored` is moved from and only `diff->baseline` may be read. The diff sits on the
  // heap because the index and the walk refer to its graph, and its address stays the same when
  // the pointer moves into `baselines`.
  auto diff = std::make_unique<pgraph::PGraphDiff>(session.pgraph, lang, std::move(arena), std::move(stored));
  {
    pgraph::RelPathSet unchanged;
    lang.use_baseline(&diff->baseline);
    // A guard rather than a plain call after `build`: if `build` throws, the diff is destroyed,
    // and the session would be left pointing at its graph.
    struct Restore {
      live::LangSession& lang;
      ~Restore() { lang.use_baseline(nullptr); }
    } restore{lang};
    diff->build(unchanged, report);
    // The set is shared by all baselines, so it holds each path that was unchanged against at
    // least one of them.
    for (const auto& p : unchanged) registry.unchanged_paths.insert(p.generic_string());
  }

  pgraph::UsageIndex index = pgraph::UsageIndex::create(diff->baseline);
  // The walker takes the report over, so later code reads the counters and the job through
  // `walker.report`.
  pgraph::PGraphWalker walker = pgraph::PGraphWalker::create(std::move(report), index.units.size());
  // The counter lives in the shared registry and is set back for each baseline, so that the value
  // read at the end covers this comparison alone.
  registry.required_marks = 0;
  BaselineWalk w{*diff, index, walker, registry, primary};
  const pgraph::JobRef& job_copy = *walker.report.job;
  const CorePGraph& baseline = diff->baseline;

  // Marks the stored tests whose result falls on the wanted side of `cls`. With `result_reusable`
  // and `negate` true, a reusable result gives true == true and is passed over, while any other is
  // selected. With `negate` false the tests that `cls` accepts are selected.
  auto select_tests = [&](bool (*cls)(SpanResult), const char* reason, bool negate) {
    walker.init_results(baseline);
    for (const auto& e : baseline.spans) {
      const CoverageSpan& s = *e.value;
      if (s.typ != "test" || cls(s.result) == negate) continue;
      registry.mark_selected(s.name, job_copy, reason);
      walker.mark_span_used(s, index);
    }
  };

  if (rerun) {
    // Picking single tests makes sense only when the earlier job had some that were not good. With
    // no tests or only good ones the collect filter is turned off and everything runs again.
    if (walker.report.tests > 0 && walker.report.not_reusable > 0) {
      log::info(kTestSelectorLog, "Branch baseline has {} not-good tests, selecting them", walker.report.not_reusable);
      job.trigger = "ci:rerun-failed";
      select_tests(result_reusable, "Test not good in baseline", true);
      load_plan.collect_filter = true;
      w.outcomes_seeded = true;
    } else {
      log::info(kTestSelectorLog, "Branch baseline was successful, rerunning all tests");
      job.trigger = "ci:rerun-all";
      load_plan.collect_filter = false;
    }
  } else {
    if (session_config(lang).run.skip_redundant || settings.rerun_unhealthy) load_plan.collect_filter = true;
    if (settings.rerun_unhealthy) {
      select_tests(result_rerun_unhealthy, "Test unhealthy in baseline", false);
      w.outcomes_seeded = true;
    }
  }
  // Reruns still compare code: a test that passed in the baseline may meet a change since.
  select_modified(w);
  const bool load_changed = program_load_check(w);
  // A changed program load puts the whole comparison in doubt, so the finer checks below are
  // skipped and the flag asks for a full collection.
  if (load_changed) recollect_all = true;
  if (!load_changed) {
    std::vector<std::string> live_paths;
    for_each_source_module(session.pgraph.core, [&](const pgraph::SourceModuleCore& m) {
      live_paths.push_back(m.inner->rel_path.generic_string());
    });
    require_below_added_conftests(w, live_paths);

    std::optional<std::string> why;
    std::vector<std::string> never_loaded_changed;
    // A matrix job of another interpreter shares the profile and branch; its outcomes do
    // not carry over.
    for (const std::string& dir : external_import_dirs(session.pgraph.core)) {
      // The check goes one way: a directory the live graph imports from must be in the baseline,
      // while one that only the baseline had does not count.
      if (!baseline_dirs.contains(dir)) {
        why = fmt::format("Import directory not in baseline: {}", dir);
        break;
      }
    }
    // A repository with no commit yet has nothing to list changes against: as in a folder
    // outside Git, the modules' content hashes alone tell what changed.
    const bool no_commits = git_hash == "unknown" && settings.worktree && settings.worktree->commit_hash == "unknown";
    if (!why && settings.worktree && !no_commits) {
      const std::filesystem::path& root = settings.worktree->root;
      // Modules of both graphs are listed, so that a file which is a module on only one side,
      // because it was added or deleted since, is still known as one.
      std::unordered_set<std::string> module_paths;
      auto add = [&](const pgraph::SourceModuleCore& m) {
        if (std::optional<std::string> p = repo_path(*m.inner->root, m.inner->rel_path, root))
          module_paths.insert(std::move(*p));
      };
      for_each_source_module(baseline, add);
      for_each_source_module(session.pgraph.core, add);
      // Filled by `unexcludable_change` through this pointer, which is why the vector is declared
      // outside the block and read after it.
      known.never_loaded_changed = &never_loaded_changed;
      why = unexcludable_change(root, git_hash, module_paths, known);
    }
    // A reason in `why` requires each test of the baseline. Without one, changed code or a changed
    // file that was never loaded still selects the tests whose processes could not be followed.
    if (why) {
      require_all(w, *why);
    } else if (!never_loaded_changed.empty() || code_changed(*diff)) {
      select_unfollowed_processes(w);
    }
  }

  // The walker is emptied here, so `job_copy`, `walker` and `w` must not be used below this line.
  auto [walk, kept] = std::move(walker).into_result();
  kept.reusable_required = registry.required_marks;
  // Copied before `kept` moves into `baselines`, so the caller's report and the stored one each
  // have a job of their own.
  BaselineReport out = copy_report(*alloc, kept);
  baselines.push_back(LoadedBaseline{std::move(diff), std::move(walk), std::move(kept)});
  return out;
}

// Goes over the spans twice, fixtures first, because a test looks its fixtures up by name in the
// registry and would miss those not yet added.
void TestSelector::load_baseline_tests(const CorePGraph& baseline, BaselineReport& report, live::LangSession& lang) {
  uint32_t fixture_spans = 0;
  for (const auto& e : baseline.spans) {
    const CoverageSpan& s = *e.value;
    if (s.typ != "fixture") continue;
    ++fixture_spans;
    // The first baseline that names a fixture sets its time and scope; later ones leave it as it
    // is.
    if (registry.fixture(s.name) != nullptr) continue;
    // The scope is in the low five bits. Flags of 0x32 give 0x12, which is 18 and valid; flags of
    // 0x07 give 7, which is logged and treated as function scope.
    const uint8_t bits = static_cast<uint8_t>(s.flags & 0x1f);
    FixtureScope scope = FixtureScope::Function;
    if (bits >= 16 && bits <= 20) {
      scope = static_cast<FixtureScope>(bits);
    } else {
      log::error(kTestSelectorLog, "Fixture {} (of {}) has invalid scope, flags={:x}, assuming function scope", s.name,
                 fixture_spans, s.flags);
    }
    registry.add_fixture(s.name, s.elapsed, scope);
  }

  const pgraph::JobRef* job = report.job.get();
  uint32_t added = 0;
  uint32_t unhealthy = 0;
  for (const auto& e : baseline.spans) {
    const CoverageSpan& s = *e.value;
    if (s.typ == "fixture") continue;
    if (s.typ != "test") {
      if (!passed_over(s.typ)) log::warn(kTestSelectorLog, "Unexpected span type: {}:{}", s.typ, s.name);
      continue;
    }
    // Counted before the checks below, so the total also includes tests that are refused or appear
    // twice in the graph.
    report.tests += 1;
    // A test known from an earlier baseline keeps its definition and time, and only gets an entry
    // for this job added.
    TestDef* t = registry.find(s.name);
    if (t == nullptr) {
      std::vector<const TestFixture*> fixtures;
      for (const CoverageSpan* called : s.collector.called_spans)
        if (called->typ == "fixture")
          if (const TestFixture* f = registry.fixture(called->name)) fixtures.push_back(f);
      // `fixtures` is passed without a move because the file-test attempt below may still need it.
      t = registry.add_test(s.name, s.elapsed, lang, fixtures, scheduler::QueueId::Regular, std::nullopt,
                            std::nullopt, settings.default_timeout);
      // For `docs/a.txt::a.txt` this is `docs/a.txt`. A name without "::" makes `find` return
      // npos, and the whole name is taken.
      const std::string_view file = std::string_view(s.name).substr(0, std::string_view(s.name).find("::"));
      // A doctest text file is no module: its tests are keyed by the file, as when collected.
      // Its text changing is a changed file; what its examples ran is in their coverage.
      if (t == nullptr && !file.ends_with(".py") && !file.ends_with(".pyw"))
        t = registry.add_file_test(s.name, s.elapsed, std::move(fixtures), scheduler::QueueId::Regular, std::nullopt,
                                   std::nullopt, settings.default_timeout);
      if (t == nullptr) {
        report.not_taken += 1;
        continue;
      }
      ++added;
    }
    if (t->baseline(job) != nullptr) continue;  // one entry per baseline
    // The sum is computed as an int and capped, so 255 + 1 stays at 255. Wrapping to 0 would break
    // the comparison with `n_required` in `load_baselines`.
    t->task_def.select.n_baselines =
        static_cast<uint8_t>(std::min<int>(t->task_def.select.n_baselines + 1, UINT8_MAX));
    if (result_good(s.result)) report.passed += 1;
    if (result_unhealthy(s.result)) {
      // This counter makes a rerun pick single tests in `compare_baseline`. Failed tests are
      // counted as a part of the unhealthy ones, not in addition to them.
      report.not_reusable += 1;
      ++unhealthy;
      if (result_failed(s.result)) report.failed += 1;
    }
    t->add_baseline(job, s.result);
  }
  log::info(kTestSelectorLog, "Loaded baseline tests: added {}/{} unhealthy={}, fixtures={}, job={} branch={} commit={}",
            added, report.tests, unhealthy, fixture_spans, baseline.job->id, baseline.job->branch,
            baseline.job->git_hash);
}

// A baseline slot that was never filled is passed as a null pointer.
void TestSelector::log_report(const scheduler::ParallelConfig& config, const scheduler::RangesPlan& selected_plan,
                              const scheduler::RangesPlan& full_plan) const {
  log_select_report(registry, load_plan, branch_baseline ? &*branch_baseline : nullptr,
                    target_baseline ? &*target_baseline : nullptr, config, selected_plan, full_plan);
}

}  // namespace vorn::run
