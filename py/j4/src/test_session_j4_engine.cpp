/*
 * Builds the engine's session for whichever role the bootstrap gives this process, by handing it
 * one builder per role. Each builder makes the Python session, gives the engine a plain reference
 * to it and moves the owning pointer into a variable of the caller, who returns both together. The
 * builders work on copies of the context pointer and the settings, but on the bundle itself, which
 * they change before the role is made from it. For the master, the selector is read before it is
 * given away, and the Python session gets the settled configuration only once the master exists.
 */
#include "j4/test_session_j4_engine.h"

#include <string>
#include <utility>

#include "api/admin_config.h"
#include "base/error.h"
#include "graph_serde/mem/stable_alloc.h"
#include "j4/session_init.h"
#include "live/session.h"
#include "run/master_process.h"
#include "run/test_scheduler.h"
#include "run/test_selector.h"
#include "run/vassal_process.h"
#include "scheduler/system_info.h"
#include "live/lang_session.h"
#include "live/load_plan.h"
#include "live/session_config.h"
#include "run/master_config.h"
#include "run/test_registry.h"
#include "api/db/ch_client.h"
#include "scheduler/session_report.h"
#include "scheduler/job_report.h"
#include "pgraph/module_env.h"
#include "env/ci_meta.h"
#include "env/env_config.h"
#include "db/telemetry.h"
#include "db/job_status.h"
#include "kv/provider.h"

namespace vorn::j4 {

namespace {

using Seams = run::BootstrapSeams<run::SessionTypes>;

// The project the run belongs to: the workspace's current one, else its outermost.
env::ProjectRef run_project(const env::Workspace& ws) {
  if (ws.current_project) return ws.current_project;
  // Null when the workspace has no projects; both role builders test for it and fall back to
  // values of their own.
  return ws.projects.empty() ? nullptr : ws.projects.back();
}

// Serves both roles: the master passes the layout from its arguments, a vassal node the one from
// its bundle.
run::VassalProcessFacts vassal_facts(const scheduler::ParallelConfig& parallel, bool threaded) {
  run::VassalProcessFacts f;
  f.threaded = threaded;
  f.num_cores = parallel.num_cores;
  f.workers_per_node = parallel.workers_per_node;
  f.node_index = parallel.node_index;
  return f;
}

// Reads through `r.job` without a test, so the report must carry its job.
run::BaselineSummary summary_of(const pgraph::BaselineReport& r) {
  return run::BaselineSummary{.branch = r.job->branch, .start_time = r.job->start_time, .passed = r.passed,
                              .failed = r.failed};
}

// The Test Run Report's baselines, read from the selection when the run ends. The selector
// lives in the master's test scheduler, which outlives the master's process use of it.
std::function<run::ReportBaselines()> report_baselines_of(const run::TestSelector* selector, std::string branch) {
  // Captures the pointer, not the baselines: they are looked up at the call, so one chosen after
  // this function returned is still reported. An absent baseline leaves its field at the default.
  return [selector, branch = std::move(branch)] {
    run::ReportBaselines b;
    b.branch_label = branch;
    if (selector->target_baseline) b.master = summary_of(*selector->target_baseline);
    if (selector->branch_baseline) b.branch = summary_of(*selector->branch_baseline);
    return b;
  };
}

Seams::Built make_master(const std::shared_ptr<SessionCtx>& ctx, const EngineBuildSettings& settings,
                         std::shared_ptr<py_source::PySessionLock>& out, run::SessionBuilder& bundle, Seams::MasterParts parts,
                         std::shared_ptr<run::IForker> forker, std::shared_ptr<run::SessionHooks> hooks) {
  // Can only switch the flag on; without the option, the bundle keeps the value it came with.
  if (settings.no_baseline) bundle.ignore_baseline = true;
  const env::Workspace& ws = *ctx->workspace;
  const env::ProjectRef project = run_project(ws);
  const std::optional<env::GitWorktree> worktree = ws.git_worktree;
  run::MasterNewArgs a = run::master_new_args(bundle, std::move(parts), std::move(forker), std::move(hooks));
  a.config_input.git_default_branch =
      worktree ? std::optional<std::string>(worktree->default_branch) : std::nullopt;
  a.project = project ? project->config : env::ProjectConfig::create("");

  run::SelectSettings select;
  select.forced_refs = settings.baseline;
  select.rerun = bundle.retry_of;
  select.rerun_unhealthy = settings.rerun_unhealthy;
  // Taken from the job in `a`, so the selection and the worktree record below use the same commit.
  select.commit = a.job.git_hash;
  select.worktree = worktree;
  // A project without a default timeout passes zero on.
  select.default_timeout = a.project.default_test_timeout.value_or(std::chrono::nanoseconds(0));
  auto selector = std::make_unique<run::TestSelector>(graph_serde::StableAlloc::create(), std::move(select));

  // The Python session over a copy of the settings: the construction settles its switches
  // on the master's own copy (held alone); the session takes the settled one after it.
  py_source::PySessionContext py = bundle.py;
  // Changes the local `py` alone; `bundle.py` is still read below for the pytest root and the venv
  // folder.
  py.live.config = std::make_shared<const live::SessionConfig>(*a.config);
  std::shared_ptr<py_source::PySessionLock> session = py_session_over(std::move(py), ctx);
  // Stays valid when `session` is moved to `out` at the end: the move hands over ownership, the
  // object stays where it is.
  const py_source::PySessionRef ref(session.get());

  run::MasterProcessFacts facts;
  facts.project_dir = project ? project->dir : bundle.py.config.pytest_root;
  a.project_dir = facts.project_dir.string();
  facts.job_id = a.job.id;
  facts.vassal = vassal_facts(a.parallel, settings.threaded_workers);
  // Needs the raw pointer while `selector` still owns the object, so it has to come before the
  // move into the selection below.
  facts.report_baselines = report_baselines_of(selector.get(), a.job.branch);
  // Taken before any test runs: a file a test writes must not look as it was when read.
  if (worktree) facts.worktree_files = run::record_worktree_files(worktree->root, a.job.git_hash);
  a.selection = run::selector_selection(std::move(selector));
  a.process = std::make_shared<run::SessionMasterProcess>(ref, bundle.crash_handler, std::move(facts));
  a.crash = std::make_shared<run::CrashTermination>(bundle.crash_handler);
  a.job_ref = std::make_shared<std::string>();
  // A callback, so the row is read when the engine calls it with a client, not while the arguments
  // are put together.
  a.read_admin_row = [](const api::ChClientSync& db) {
    return db.block_on([&] { return api::get_config(db.inner(), "admin_config"); });
  };
  // The same option also went into the vassal facts above; all three places have to agree on
  // whether workers are threads.
  a.scheduler_settings.threaded_workers = settings.threaded_workers;
  a.settings.threaded = settings.threaded_workers;
  // One switch feeds both fields, so pinning and load affinity are on or off together.
  a.settings.worker_cpu_pinning = a.config->run.cpu_affinity;
  a.settings.load_cpu_affinity = a.config->run.cpu_affinity;
  a.venv = bundle.py.config.venv.dir.string();
  a.capture_term = a.config->run.tracer.capture_console;

  std::unique_ptr<run::MasterSession> master = run::MasterSession::create_new(std::move(a));
  // Replaces the provisional copy under the session's lock; otherwise the Python side would keep
  // the switches as they were before the master settled them.
  session->lock()->live->config = master->test_scheduler().config;
  // Set only after the master was made: if that throws, the caller's variable stays empty and the
  // local pointer frees the session.
  out = std::move(session);
  return {ref, std::move(master)};
}

Seams::Built make_vassal(const std::shared_ptr<SessionCtx>& ctx, const EngineBuildSettings& settings,
                         std::shared_ptr<py_source::PySessionLock>& out, run::SessionBuilder& bundle,
                         std::shared_ptr<hub::ClientConnFactory> factory, std::unique_ptr<hub::ClientConn> conn,
                         run::SessionVassal::Init init, std::shared_ptr<run::IForker> forker,
                         std::shared_ptr<run::SessionHooks> hooks) {
  // The master's run settings replace this node's as a whole.
  run::exclusive_config(bundle).run = init.run_config;
  // Made from the bundle, so the master's run settings have to be in it by now.
  std::shared_ptr<py_source::PySessionLock> session = py_session_over(bundle.py, ctx);
  const py_source::PySessionRef ref(session.get());
  // The guard lives until `fn` returns: the session is locked for the whole callback, which must
  // not keep the reference it was given.
  run::SessionAccess access = [ref](const std::function<void(live::Session&)>& fn) {
    auto guard = ref.lock();
    fn(guard->session());
  };
  auto process = std::make_shared<run::SessionVassalProcess>(std::move(access), bundle.crash_handler,
                                                             vassal_facts(bundle.parallel, settings.threaded_workers));
  run::SessionVassal::TypedSeams typed = run::session_vassal_seams(process);
  const env::ProjectRef project = run_project(*ctx->workspace);
  // The zone is copied into the callback, which runs later and can't rely on the local `project`.
  typed.log_report = [zone = project ? project->config.timezone : std::string("UTC")](
                         const scheduler::SessionReport& report) { report.log(zone); };
  auto vassal = std::make_unique<run::SessionVassal>(std::move(process), std::move(factory), std::move(conn),
                                                     std::move(forker), std::move(hooks), std::move(init),
                                                     /*is_local=*/false, std::move(typed));
  out = std::move(session);
  return {ref, std::move(vassal)};
}

}  // namespace

Seams engine_seams(std::shared_ptr<SessionCtx> ctx, const EngineBuildSettings& settings,
                   std::shared_ptr<py_source::PySessionLock>& py_session) {
  Seams seams;
  auto* out = &py_session;
  // The context pointer and the settings are captured by value, so the seams don't depend on the
  // arguments of this call; only `out` refers to something outside.
  seams.make_master = [ctx, settings, out](run::SessionBuilder& bundle, Seams::MasterParts parts,
                                           std::shared_ptr<run::IForker> forker,
                                           std::shared_ptr<run::SessionHooks> hooks) {
    return make_master(ctx, settings, *out, bundle, std::move(parts), std::move(forker), std::move(hooks));
  };
  // The parallel session is left unnamed and unused; the node's layout is read from the bundle.
  seams.make_vassal = [ctx, settings, out](run::SessionBuilder& bundle, const scheduler::ParallelSession&,
                                           std::shared_ptr<hub::ClientConnFactory> factory,
                                           std::unique_ptr<hub::ClientConn> conn, run::SessionVassal::Init init,
                                           std::shared_ptr<run::IForker> forker,
                                           std::shared_ptr<run::SessionHooks> hooks) {
    return make_vassal(ctx, settings, *out, bundle, std::move(factory), std::move(conn), std::move(init),
                       std::move(forker), std::move(hooks));
  };
  seams.log_system_info = [](const scheduler::ParallelConfig& parallel) { scheduler::log_system_info(parallel); };
  return seams;
}

EngineBuilt<run::SessionTypes> build_engine_session(PreparedConstruction& prepared, std::shared_ptr<run::IForker> forker,
                                                    std::shared_ptr<run::SessionHooks> hooks) {
  // Null until a role builder fills it; construct_test_session refuses a result in which it is
  // still null.
  std::shared_ptr<py_source::PySessionLock> py_session;
  const Seams seams = engine_seams(prepared.ctx, prepared.settings, py_session);
  // The session configuration leaves `prepared` here, so a second build from it is not possible.
  // The settings must stay usable, as the caller reads `cov_export` from them afterwards.
  Seams::Built built =
      run::build<run::SessionTypes>(session_builder_from(prepared), std::move(forker), std::move(hooks), seams);
  // `built.first` is dropped: it is the plain reference, which the role's process was already
  // given.
  return {std::move(built.second), std::move(py_session)};
}

}  // namespace vorn::j4
