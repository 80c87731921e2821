/*
 * Brings the master side of a test run up to the point where the local vassal's collection is in.
 * A session is assembled from the job, its settled configuration, a scheduler and a notifier. Then
 * load reads the test scope, finish_load starts this node's vassal by fork or in a thread, and
 * wait_for_vassal polls until the collection has succeeded. Baselines are loaded before the vassal
 * starts in threaded mode, but after it in forked mode. Job state shared by these steps lives in
 * the scheduler behind test_scheduler_, and a forked child must give that up without shutting it
 * down.
 */
#include "run/master.h"
#include "run/master_internal.h"

#include <algorithm>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/chrono.h>
#include <fmt/ranges.h>

#include "base/fmt_util.h"
#include "base/log.h"
#include "base/msg_codec.h"
#include "live/coverage_syncer.h"
#include "live/lang_session.h"
#include "pgraph/fat_deps_collector.h"
#include "run/announce_finished.h"
#include "scheduler/job_record.h"
#include "tracer/trace_context.h"
#include "scheduler/system_info.h"
#include "run/app_messages.h"
#include "run/global_coverage.h"
#include "run/worker/worker.h"
#include "live/load_plan.h"
#include "live/session_config.h"
#include "run/master_config.h"
#include "run/test_registry.h"
#include "scheduler/scheduler.h"
#include "api/db/ch_client.h"
#include "run/notifier.h"
#include "run/test_scheduler.h"
#include "scheduler/job_report.h"
#include "scheduler/session_report.h"
#include "pgraph/module_env.h"
#include "env/role_config.h"
#include "env/services_outage.h"
#include "hub/receive_wait.h"
#include "scheduler/parallel.h"
#include "db/job_status.h"
#include "env/ci_meta.h"
#include "env/env_config.h"
#include "db/telemetry.h"

namespace vorn::run {

namespace master_detail {

uint8_t as_row(pgraph::SpanResult r) { return static_cast<uint8_t>(r); }

UtcTime utc_now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

}  // namespace master_detail

namespace {

using master_detail::as_row;
using master_detail::kMasterLog;
using master_detail::utc_now;
using pgraph::SpanResult;

// When this process started, on the steady clock: the timeline's start-up phase includes the
// interpreter's and pytest's own start. Now when the kernel's record cannot be read.
PhaseTimeline::Clock::time_point process_start() {
  const auto now = PhaseTimeline::Clock::now();
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command field is wrapped in parentheses and may itself hold spaces or parentheses, so
  // counting fields is only reliable after the last closing one.
  const auto close = stat.rfind(')');
  timespec boot{};
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (close == std::string::npos || ticks <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return now;
  // Fields after the command: state is field 3, starttime field 22.
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  unsigned long long start_ticks = 0;
  // Counting starts at 3 because the text up to the command, field 2, was cut off. A short read
  // ends the loop early and leaves start_ticks at 0, which is rejected below.
  for (int i = 3; i <= 22 && rest >> field; ++i)
    if (i == 22) start_ticks = std::strtoull(field.c_str(), nullptr, 10);
  const auto since_boot = std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec);
  // Ticks since boot become nanoseconds: with 100 ticks a second, 12345 ticks are 123.45 s. The
  // earlier check that ticks is positive keeps this division valid.
  const auto started = std::chrono::nanoseconds(static_cast<int64_t>(start_ticks * 1'000'000'000ULL / ticks));
  const auto age = since_boot - started;
  // An implausible age falls back to now: no start time read, a start after the current moment, or
  // a process older than a day.
  if (start_ticks == 0 || age < std::chrono::nanoseconds(0) || age > std::chrono::hours(24)) return now;
  // Only the age crosses from the boot clock to the steady clock, so their different starting
  // points do not matter. A process started at 123.45 s and read at 125.45 s of boot time gives
  // now minus 2 s.
  return now - std::chrono::duration_cast<PhaseTimeline::Clock::duration>(age);
}

}  // namespace

MasterSession::MasterSession(MasterParts parts)
    : published_(std::move(parts.published)),
      parallel_session_id_(std::move(parts.parallel_session_id)),
      load_config_(std::move(parts.load_config)),
      test_scheduler_(std::move(parts.test_scheduler)),
      notifier_(std::move(parts.notifier)),
      conn_factory_(std::move(parts.conn_factory)),
      session_hooks_(std::move(parts.session_hooks)),
      forker_(std::move(parts.forker)),
      process_(std::move(parts.process)),
      settings_(std::move(parts.settings)),
      timeline_(process_start()) {}

// Dereferences without a check: create refuses a session without a test scheduler, but forget()
// empties the pointer, so nothing may call this afterwards.
scheduler::Scheduler& MasterSession::scheduler() { return *test_scheduler_->scheduler; }

std::unique_ptr<MasterSession> MasterSession::create(MasterParts parts) {
  // Only these two parts are required here, since loading uses them unconditionally. A null
  // notifier is tolerated: select_tests tests it before sending.
  vorn::check(parts.test_scheduler != nullptr && parts.process != nullptr, "master session without its parts");
  return std::unique_ptr<MasterSession>(new MasterSession(std::move(parts)));
}

// Builds the text without logging it. It opens with a line break so that the first row of stars
// stands clear of a log prefix, and ends without one.
std::string start_banner(const StartBanner& b) {
  std::string out = "\n***\n";
  // Rounded down to whole seconds, because formatting a finer time point with %S would print the
  // fraction too. The Z is literal text, so b.now has to be UTC.
  fmt::format_to(std::back_inserter(out), "*** VORN SESSION START: {:%Y-%m-%d %H:%M:%S}Z\n",
                 std::chrono::floor<std::chrono::seconds>(b.now));
  fmt::format_to(std::back_inserter(out), "*** See {} | {}?src={}\n***\n", b.job_ref, b.job_link, b.ci_label);
  // The node index counts from 0 and is shown from 1: index 0 of 4 nodes reads as node 1/4.
  fmt::format_to(std::back_inserter(out),
                 "*** MASTER: this is node {}/{}, running the scheduler for all nodes ({} workers each)\n",
                 b.node_index + 1, b.node_count, b.workers_per_node);
  fmt::format_to(std::back_inserter(out), "*** branch={}", b.branch);
  if (!b.target_branch.empty()) fmt::format_to(std::back_inserter(out), " target_branch={}", b.target_branch);
  fmt::format_to(std::back_inserter(out), " commit_hash={}\n", b.commit);
  fmt::format_to(std::back_inserter(out), "*** vorn_version={} project_dir={} venv={}\n", b.version, b.project_dir,
                 b.venv);
  fmt::format_to(std::back_inserter(out), "*** threaded={} capture_term={} skip_redundant={}\n", b.threaded,
                 b.capture_term, b.skip_redundant);
  out += "***";
  return out;
}

// Settles the configuration while this function is its sole holder, then shares it with the
// scheduler and assembles the session. Online, a failure to connect or to insert the job row
// propagates to the caller, while a failure to set up notifications only costs the notifications.
std::unique_ptr<MasterSession> MasterSession::create_new(MasterNewArgs a) {
  // Two holders would see the switches change under them.
  if (a.config.use_count() != 1) vorn::fatal("session config already shared");
  live::SessionConfig& cfg = *a.config;
  const bool offline = cfg.role.env.typ == env::EnvType::Offline;
  a.config_input.offline = offline;
  if (!offline) {
    // This connection lives only for this block. The job row and the admin row are handled here,
    // and the notifier later opens its own connection.
    std::optional<api::ChClientSync> db;
    try {
      db.emplace(api::ChClientSync::create(cfg.role));
    } catch (const vorn::Error&) {
      throw vorn::Error::wrap("connect to DB during master startup");
    }
    scheduler::insert_job(a.job, *db);
    if (a.read_admin_row) {
      // The query runs now, while the connection is open, and its outcome is replayed when the
      // settling calls the reader. A stored row is returned; a stored exception is rethrown there,
      // so the settling meets the failure as if it had run the query itself.
      auto rows = std::move(a.read_admin_row);
      // No row (or a failed query) is only logged by the settling: the master goes on.
      try {
        const api::Config row = rows(*db);
        a.config_input.read_admin_row = [row] { return row; };
      } catch (const vorn::Error&) {
        a.config_input.read_admin_row = [failed = std::current_exception()]() -> api::Config {
          std::rethrow_exception(failed);
        };
      }
    }
  }
  // The switches go in as a copy, may be changed by the settling, and are written back one by one
  // below. A switch added here needs its line there as well, or its settled value is lost.
  RunSwitches sw{.skip_redundant = cfg.run.skip_redundant,
                 .work_stealing = cfg.work_stealing,
                 .adaptive_parallelization = cfg.adaptive_parallelization,
                 .track_caches = cfg.run.track_caches,
                 .incremental_line_coverage = cfg.run.incremental_line_coverage};
  a.config_input.job_branch = a.job.branch;
  MasterConfigResult settled = settle_master_config(a.config_input, sw);
  cfg.run.skip_redundant = sw.skip_redundant;
  cfg.work_stealing = sw.work_stealing;
  cfg.adaptive_parallelization = sw.adaptive_parallelization;
  cfg.run.track_caches = sw.track_caches;
  cfg.run.incremental_line_coverage = sw.incremental_line_coverage;
  // The workers' recycle threshold travels in the run settings; unset, every forked worker
  // restarted after each batch.
  cfg.run.duration_c = a.project.worker.min_uptime_for_voluntary_restart;
  // Has to precede the copies of the job taken below for the scheduler, the notifier's job
  // reference and the banner, so that they agree on the ref.
  if (a.job_ref) a.job.update_ref(*a.job_ref);
  // Taken from the settled configuration, so the scheduler does not run with the value that was
  // merely requested.
  a.scheduler_settings.work_stealing = cfg.work_stealing;
  // The selection is moved into the scheduler's arguments further down, so this is the last point
  // where it can be reached through the arguments.
  if (a.selection) a.selection->set_master_config(settled.config);

  TestSchedulerArgs ts;
  ts.scheduler.settings = a.scheduler_settings;
  ts.scheduler.parallel = a.parallel;
  ts.scheduler.hub = std::move(a.hub);
  ts.scheduler.job = a.job;
  ts.scheduler.db = cfg.role;
  ts.scheduler.env = cfg.role.env;
  ts.scheduler.seams.crash = a.crash;
  ts.config = a.config;
  ts.project = a.project;
  ts.selection = std::move(a.selection);
  // From here on the configuration is held as const. The cfg reference still names the same
  // object, but the scheduler's arguments have shared it, so writing through it now would change
  // settings under another holder.
  std::shared_ptr<const live::SessionConfig> shared = std::move(a.config);
  auto test_scheduler = TestScheduler::create(std::move(ts));
  auto& sched = *test_scheduler->scheduler;

  std::unique_ptr<Notifier> notifier;
  const pgraph::JobRef job_ref = a.job.to_job_ref();
  if (offline) {
    // With no recipients and no connection, the notifier still exists, so the session gets a
    // non-null one offline too.
    notifier = std::make_unique<Notifier>(Recipients{}, shared->role.env.web_addr, nullptr, job_ref);
  } else {
    try {
      // Not movable: built in place from the factory's result.
      notifier.reset(
          new Notifier(Notifier::create(api::ChClientSync::create(shared->role), shared->role.env, shared->role.tls, a.ci, job_ref)));
    } catch (const vorn::Error& e) {
      // Unlike the connection at the start, this one is optional: the job goes on with the same
      // empty notifier as offline.
      log::warn(kMasterLog, "No notifications for this job: {:#}", e);
      notifier = std::make_unique<Notifier>(Recipients{}, shared->role.env.web_addr, nullptr, job_ref);
    }
  }

  StartBanner banner{.now = utc_now(),
                     .job_ref = a.job.pretty(),
                     .job_link = sched.job_url,
                     .ci_label = a.ci.ci_system.empty() ? std::string("cli") : std::string(a.ci.ci_system),
                     .node_index = a.parallel.node_index,
                     .node_count = a.parallel.node_count,
                     .workers_per_node = a.parallel.workers_per_node,
                     .branch = a.job.branch,
                     .target_branch = a.ci.base_branch,
                     .commit = a.job.git_hash,
                     .version = shared->version,
                     .project_dir = a.project_dir,
                     .venv = a.venv,
                     .threaded = a.settings.threaded,
                     .capture_term = a.capture_term,
                     .skip_redundant = shared->run.skip_redundant};
  log::info(kMasterLog, "{}", start_banner(banner));
  scheduler::log_system_info(a.parallel);
  report_project_switches(a.project);

  // Copied into the settings because select_tests and started_facts consult it there: offline, no
  // baselines are loaded and the selection is reported as off.
  a.settings.offline = offline;
  // Branches are joined by commas without spaces: main and release give "main,release".
  a.settings.master_label = fmt::format("{}", fmt::join(settled.config.postmerge_branches(), ","));
  MasterParts parts;
  parts.published = std::move(a.published);
  parts.parallel_session_id = std::move(a.parallel_session_id);
  parts.test_scheduler = std::move(test_scheduler);
  parts.notifier = std::move(notifier);
  parts.conn_factory = std::move(a.conn_factory);
  parts.session_hooks = std::move(a.session_hooks);
  parts.forker = std::move(a.forker);
  parts.process = std::move(a.process);
  parts.settings = std::move(a.settings);
  return create(std::move(parts));
}

MasterSession::~MasterSession() {
  // A forgotten session must not touch the Python session or log a release. Its members are still
  // destroyed after this return, which is harmless to the parent's objects only because forget()
  // has emptied their owners.
  if (forgotten_) return;
  log::info(kMasterLog, "master session released, freeing resources now");
  // The mergers refer into the Python session's graph: they go under its lock.
  if (!syncers_.empty() || vassal_stream_) {
    SessionGuard g(*process_);
    syncers_.clear();
    vassal_stream_.reset();
  }
}

// For a forked child only. Releasing the owning pointers leaks their objects on purpose, so their
// destructors never run here. The hub has to be dropped first, as that call goes through
// test_scheduler_. The vassal stream is a shared pointer, which has no release, so it is moved
// into a heap copy that is never freed.
void MasterSession::forget() {
  forgotten_ = true;
  // The inherited scheduler owns the parent's listener and connections: shutting it down
  // here would stop the parent accepting, and its saver would write the parent's row. Their
  // descriptors are closed, so that neither this child nor what it forks holds them.
  if (test_scheduler_ && test_scheduler_->scheduler) scheduler().drop_hub_in_child();
  (void)test_scheduler_.release();
  // Each syncer is released before the map is cleared; clearing alone would destroy them, without
  // the session lock the destructor takes for that.
  for (auto& [key, syncer] : syncers_) (void)syncer.release();
  syncers_.clear();
  // Kept, never destroyed, as the syncers are.
  if (vassal_stream_) (void)new std::shared_ptr<live::CoverageSyncer>(std::move(vassal_stream_));
  (void)notifier_.release();
}

size_t MasterSession::app_syncer_count() const {
  return static_cast<size_t>(std::count_if(syncers_.begin(), syncers_.end(), [](const auto& kv) {
    return kv.first.kind == hub::ClientKey::Kind::App;
  }));
}

// ---- loading

void MasterSession::load() {
  if (settings_.load_cpu_affinity)
    log::info(kMasterLog, "Master session setting affinity to CPU 0: {}", process_->pin_to_cpu0());
  timeline_.mark("start-up");
  // The scope is read before finish_load in both modes, so a forked vassal inherits it while the
  // baselines stay out of its memory.
  guard_load([&] {
    SessionGuard g(*process_);
    test_scheduler_->selection->set_test_scope(process_->lang().load_test_scope());
  });
  // A forked vassal would inherit the stored baselines and the selection's state, none of
  // which it reads (its load plan comes in the hello reply): they are loaded after the fork.
  if (settings_.threaded) select_tests();
}

// Called by load in threaded mode and by the parent after the fork otherwise, so it runs once per
// start-up. The session lock covers only the baseline load; the dependency map, the saved status
// and the notification follow without it.
void MasterSession::select_tests() {
  auto& sched = scheduler();
  tracer::SpanRef span = tracer::enter_span(db::Span::create("program.load", "select_tests"));
  guard_load(
      [&] {
        {
          SessionGuard g(*process_);
          // Ignoring baselines is tested first, so with both settings on the log names the
          // configuration, not offline mode, as the reason.
          if (settings_.ignore_baseline)
            log::info(kMasterLog, "Baselines ignored by configuration, no tests will be auto-skipped");
          else if (settings_.offline)
            log::info(kMasterLog, "Offline mode, no tests will be auto-skipped");
          else
            test_scheduler_->selection->load_baselines(process_->lang(), sched.job);
        }
        test_scheduler_->load_deps_map();
        sched.save_status();
        // Sent after the baseline step, since the facts include each test's selection marks.
        if (notifier_) notifier_->send_started(started_facts());
        // Reached only when the steps above went through. A vorn::Error thrown earlier leaves the
        // span open, and guard_load finishes it with the error.
        span.finish(as_row(SpanResult::Ok));
        timeline_.mark("baseline load");
      },
      &span);
}

// Runs one loading step and, on a vorn::Error, closes the run down before passing the error on:
// span, announcement, job result, then trace. Other exception types pass straight through without
// any of this.
void MasterSession::guard_load(const std::function<void()>& step, tracer::SpanRef* span) {
  try {
    step();
  } catch (const vorn::Error& e) {
    if (span != nullptr) {
      span->set_error(fmt::format("{:#}", e));
      span->finish(as_row(SpanResult::Error));
    }
    {
      // The lock is held for the announcement and the job result, and let go before the trace is
      // closed.
      SessionGuard g(*process_);
      try {
        announce_finished(published_, test_scheduler_->config->role, parallel_session_id_);
      } catch (const vorn::Error&) {
        // The load's error is the one the caller needs.
      }
      scheduler().job.result = as_row(SpanResult::Error);
    }
    process_->close_trace(SpanResult::Error);
    // Rethrows the step's own error: one swallowed by the inner handler is finished by now and
    // does not replace it.
    throw;
  }
}

StartedFacts MasterSession::started_facts() {
  auto& sched = scheduler();
  StartedFacts f;
  f.web_link = sched.job_url;
  f.branch = sched.job.branch;
  f.eta = sched.estimated_duration;
  // Mirrors the two branches of select_tests that skip the baselines: either setting turns
  // selection off.
  f.selection_on = !settings_.ignore_baseline && !settings_.offline;
  f.n_nodes = sched.parallel.node_count;
  f.workers_per_node = sched.parallel.workers_per_node;
  // Lists every registered test, in scope or not, with its marks, leaving any filtering to the
  // receiver.
  for (const auto& [id, def] : test_scheduler_->registry().tests)
    f.tests.push_back({.expected = def->task_def.select.in_scope,
                       .selected = def->task_def.select.selected,
                       .max_expected_time = def->task_def.max_expected_time()});
  return f;
}

MasterSession::LoadPlan MasterSession::get_load_plan() { return test_scheduler_->selection->load_plan(); }

WorkerRange MasterSession::get_worker_range() {
  const auto& p = scheduler().parallel;
  // A node without a worker range yields a default-constructed one rather than an error.
  return vassal_worker_range(p.node_index, p.node_count, p.workers_per_node).value_or(WorkerRange{});
}

// ---- the local vassal

std::unique_ptr<TestSession> MasterSession::finish_load(std::unique_ptr<TestSession> self) {
  // Ownership comes in through self because the fork path may destroy this session and return a
  // vassal instead. A pointer to another session would free the wrong object.
  vorn::check(self.get() == this, "finish_load on another session");
  return settings_.threaded ? finish_load_threaded(std::move(self)) : finish_load_fork(std::move(self));
}

namespace {

// The vassal of this node in this process, connected and with its worker hooks.
std::unique_ptr<SessionVassal> start_local_vassal(MasterProcess& process, hub::ClientConnFactory& factory,
                                                  std::shared_ptr<hub::ClientConnFactory> factory_ref,
                                                  std::shared_ptr<IForker> forker,
                                                  std::shared_ptr<SessionHooks> hooks, uint64_t node,
                                                  std::chrono::nanoseconds limit) {
  // Connecting comes first, as the vassal is built from the connection and the init data it
  // returns. Errors go to the caller, which also has to set the worker hooks afterwards, as both
  // callers do.
  auto [conn, init] = SessionVassal::connect(factory, node, limit);
  auto vassal = std::make_unique<SessionVassal>(process.vassal_process(), std::move(factory_ref), std::move(conn),
                                                std::move(forker), hooks, std::move(init), /*is_local=*/true,
                                                process.vassal_seams());
  (void)hooks;
  return vassal;
}

}  // namespace

// Returns in two processes: the child gets a connected vassal, the parent gets its own session
// back with tests selected.
std::unique_ptr<TestSession> MasterSession::finish_load_fork(std::unique_ptr<TestSession> self) {
  // Read before the fork because the child needs it after forget(), when scheduler() can no longer
  // be used.
  const uint64_t node = scheduler().parallel.node_index;
  // A fork copies only the calling thread, so a tracer thread running at that moment would be
  // missing in the child, and a lock it held would stay locked there.
  process_->stop_tracer_threads();
  scheduler().pre_fork();
  int32_t pid = -1;
  try {
    pid = forker_->fork(fmt::format("vassal{}", node), std::nullopt, "vassal", std::nullopt, std::nullopt, true);
    // A negative id must never reach the signals of close_own_vassal (kill(-1) is everyone).
    if (pid < 0) throw vorn::Error(fmt::format("forking the local vassal gave pid {}", pid));
  } catch (...) {
    // No child: this process goes on to report the error, and its telemetry with it.
    process_->start_tracer_threads();
    throw;
  }
  if (pid == 0) {
    // Local copies keep these parts alive: self.reset() destroys this session, and no member may
    // be touched after it.
    auto process = process_;
    auto factory = conn_factory_;
    auto forker = forker_;
    auto hooks = session_hooks_;
    const auto limit = settings_.vassal_hello_limit;
    process->reinstall_crash_handler();
    // Must come before self.reset(), whose destructor would otherwise free the inherited syncers
    // and scheduler as if this were the master.
    forget();
    self.reset();
    std::unique_ptr<SessionVassal> vassal;
    try {
      vassal = start_local_vassal(*process, *factory, factory, forker, hooks, node, limit);
    } catch (const vorn::Error& e) {
      log::error(kMasterLog, "Vassal cannot connect to master: {:#}", e);
      // The child must end here: vassal is still null, and returning would send a second process
      // down the master's path.
      process->exit_process(1);
    }
    vassal->set_worker_hooks(hooks->start_vassal());
    return vassal;
  }
  // Checked before the tracer threads are restarted, as they would themselves be counted as extra
  // threads.
  check_threads_after_fork();
  process_->start_tracer_threads();
  // Recorded before the selection, so that a failure there can find the child and close it.
  local_vassal_pid_ = pid;
  timeline_.mark("vassal start");
  try {
    select_tests();
  } catch (...) {
    // The vassal waits for a hello reply that will not come.
    if (auto own = std::exchange(local_vassal_pid_, std::nullopt)) close_own_vassal(*own, false, settings_.own_vassal, {});
    throw;
  }
  hooks_ = session_hooks_->start_master();
  answer_own_vassal_hello();
  return self;
}

// A best-effort head start: a timeout or a standard exception is logged at debug level and ends
// the attempt without failing the run.
void MasterSession::answer_own_vassal_hello() {
  // The vassal's collection needs only the hello reply: answered now, it overlaps the
  // master's own start-up instead of waiting for the master's collection step. A vassal slow
  // to connect is answered by wait_for_vassal as before.
  WatchdogLease lease([p = process_](std::optional<std::chrono::nanoseconds> t) { p->kick_watchdog(t); });
  lease.arm(settings_.watchdog);
  const uint64_t node = scheduler().parallel.node_index;
  const auto deadline = std::chrono::steady_clock::now() + settings_.own_vassal_hello_wait;
  while (vassal_links_.find(node) == nullptr) {
    const auto now = std::chrono::steady_clock::now();
    // Tested before polling, so a wait of zero returns at once, and the time left passed to poll
    // below is positive.
    if (now >= deadline) {
      log::debug(kMasterLog, "Own vassal not connected within {}, answered later",
                 format_duration_debug(settings_.own_vassal_hello_wait));
      return;
    }
    try {
      // Waits for the shorter of the two spans: with 30 ms left and a 100 ms interval, it polls
      // for 30 ms and so does not overshoot the deadline.
      auto events = scheduler().poll(std::min<std::chrono::nanoseconds>(deadline - now, settings_.poll_interval),
                                     [&](const hub::ClientKey& key, std::span<const uint8_t> data) {
                                       return hello_reply(key, data, false, false);
                                     });
      process_events(events);
    } catch (const std::exception& e) {
      log::debug(kMasterLog, "Early vassal hello: {}", e.what());
      return;
    }
  }
}

void MasterSession::check_threads_after_fork() {
  auto tids = process_->thread_ids();
  if (tids.size() <= 1) return;
  if (settings_.tolerate_extra_threads) {
    log::debug(kMasterLog, "Multiple threads found after forking workers! n={} tids=[{}]", tids.size(),
               fmt::join(tids, ", "));
    return;
  }
  log::error(kMasterLog, "Multiple threads found after forking workers! n={} tids=[{}]", tids.size(),
             fmt::join(tids, ", "));
  process_->log_all_backtraces();
  vorn::fatal("cannot continue with multiple threads");
}

// Tells the scheduler not to expect workers that this node will not start because there are too
// few tests.
void MasterSession::drop_unforked_workers(uint64_t tests) {
  if (tests == 0) return;  // no worker is forked and nothing is planned
  auto& sched = scheduler();
  const auto& p = sched.parallel;
  const auto range = vassal_worker_range(p.node_index, p.node_count, p.workers_per_node);
  if (!range) return;
  const WorkerRange forked = forked_workers(*range, tests);
  // Ranges exclude their end: if the node owns workers 8 to 12 and the forked ones end at 10,
  // workers 10 and 11 are dropped.
  for (uint64_t w = forked.end; w < range->end; ++w)
    if (!sched.drop_absent_worker(w)) log::warn(kMasterLog, "Worker #{} is not forked but was already seen", w);
}

// No selection happens here, because load already ran it in threaded mode. The master's hooks are
// started before the vassal thread.
std::unique_ptr<TestSession> MasterSession::finish_load_threaded(std::unique_ptr<TestSession> self) {
  hooks_ = session_hooks_->start_master();
  const uint64_t node = scheduler().parallel.node_index;
  auto process = process_;
  auto factory = conn_factory_;
  auto forker = forker_;
  auto hooks = session_hooks_;
  const auto limit = settings_.vassal_hello_limit;
  try {
    // Captures shared pointers and plain values instead of this, so the thread does not depend on
    // the session staying alive.
    forker_->run_in_thread("vassal", [process, factory, forker, hooks, node, limit] {
      // A failure here must not take the master down: it ends the thread, and the master's
      // wait sees the vassal's connection end as for a forked vassal.
      try {
        auto vassal = start_local_vassal(*process, *factory, factory, forker, hooks, node, limit);
        vassal->set_worker_hooks(hooks->start_vassal());
        // Runs until the vassal is done. The vassal belongs to this block and is destroyed when
        // run returns or throws.
        vassal->run();
      } catch (const std::exception& e) {
        log::error(kMasterLog, "Threaded vassal failed: {}", e.what());
      }
    });
  } catch (const std::exception& e) {
    // Covers only a failure to start the thread; standard exceptions inside it are caught there.
    throw vorn::Error(fmt::format("Cannot start vassal thread: {}", e.what()));
  }
  timeline_.mark("vassal start");
  return self;
}

// Waits in two stages, first for the vassal's link and then for its collection. The deadline
// bounds only the first; the second ends with success, a lost connection or an error from polling.
MasterSession::Collected MasterSession::wait_for_vassal() {
  WatchdogLease lease([p = process_](std::optional<std::chrono::nanoseconds> t) { p->kick_watchdog(t); });
  log::info(kMasterLog, "start waiting for vassal tests");
  const uint64_t node = scheduler().parallel.node_index;
  const auto deadline = std::chrono::steady_clock::now() + settings_.own_vassal_bound;
  while (vassal_links_.find(node) == nullptr) {
    poll_events(false, false);
    // The link is looked up again after polling, so a vassal that connects during the last poll is
    // accepted even if the deadline has passed.
    if (vassal_links_.find(node) == nullptr && std::chrono::steady_clock::now() > deadline) {
      scheduler().job.result = as_row(SpanResult::InternalError);
      scheduler().job.error = "Test collection timeout";
      throw vorn::Error(
          fmt::format("Own vassal did not connect within {}", format_duration_debug(settings_.own_vassal_bound)));
    }
  }
  for (;;) {
    if (collect_succeeded_) {
      Collected out{.workers = scheduler().parallel.workers_per_node,
                    .failed_reports = {},
                    .deselected = deselected_,
                    .collected = collected_,
                    .scheduled = scheduled_,
                    .job_url = scheduler().job_url};
      // Moves the reports out, so a later call would return none.
      out.failed_reports = std::exchange(failed_collect_reports_, std::nullopt);
      // the tests in scope, which scheduling the collection counted for the job report
      out.tests = scheduler().report.n_total;
      return out;
    }
    // The link exists here: the first loop waited for it, and later passes checked it after
    // polling. This test therefore catches a vassal that was already gone when the second stage
    // began.
    if (!vassal_links_.find(node)->connected) {
      log::error(kMasterLog, "vassal disconnected before sending back tests");
      throw vorn::Error("vassal disconnected before sending back tests");
    }
    poll_events(false, false);
    // Success is looked at before the link, so a vassal that delivers its tests and disconnects
    // within one poll still counts as collected.
    if (collect_succeeded_) continue;
    const VassalLink* link = vassal_links_.find(node);
    if (link == nullptr || !link->connected) {
      scheduler().job.result = as_row(SpanResult::InternalError);
      scheduler().job.error = "Test collection could not start";
      throw vorn::Error("Own vassal disconnected before tests collected");
    }
  }
}

}  // namespace vorn::run
