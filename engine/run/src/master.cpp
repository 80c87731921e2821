#include "run/master.h"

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

namespace {

constexpr std::string_view kMasterLog = "vorn::master";

using pgraph::SpanResult;

uint8_t as_row(SpanResult r) { return static_cast<uint8_t>(r); }

UtcTime utc_now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// When this process started, on the steady clock: the timeline's start-up phase includes the
// interpreter's and pytest's own start. Now when the kernel's record cannot be read.
PhaseTimeline::Clock::time_point process_start() {
  const auto now = PhaseTimeline::Clock::now();
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  timespec boot{};
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (close == std::string::npos || ticks <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return now;
  // Fields after the command: state is field 3, starttime field 22.
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int i = 3; i <= 22 && rest >> field; ++i)
    if (i == 22) start_ticks = std::strtoull(field.c_str(), nullptr, 10);
  const auto since_boot = std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec);
  const auto started = std::chrono::nanoseconds(static_cast<int64_t>(start_ticks * 1'000'000'000ULL / ticks));
  const auto age = since_boot - started;
  if (start_ticks == 0 || age < std::chrono::nanoseconds(0) || age > std::chrono::hours(24)) return now;
  return now - std::chrono::duration_cast<PhaseTimeline::Clock::duration>(age);
}

// Data from a client that never makes it to a fatal error: the codec's text.
std::string what_of(const std::exception& e) { return e.what(); }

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

scheduler::Scheduler& MasterSession::scheduler() { return *test_scheduler_->scheduler; }

std::unique_ptr<MasterSession> MasterSession::create(MasterParts parts) {
  vorn::check(parts.test_scheduler != nullptr && parts.process != nullptr, "master session without its parts");
  return std::unique_ptr<MasterSession>(new MasterSession(std::move(parts)));
}

std::string start_banner(const StartBanner& b) {
  std::string out = "\n***\n";
  fmt::format_to(std::back_inserter(out), "*** VORN SESSION START: {:%Y-%m-%d %H:%M:%S}Z\n",
                 std::chrono::floor<std::chrono::seconds>(b.now));
  fmt::format_to(std::back_inserter(out), "*** See {} | {}?src={}\n***\n", b.job_ref, b.job_link, b.ci_label);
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

std::unique_ptr<MasterSession> MasterSession::create_new(MasterNewArgs a) {
  // Two holders would see the switches change under them.
  if (a.config.use_count() != 1) vorn::fatal("session config already shared");
  live::SessionConfig& cfg = *a.config;
  const bool offline = cfg.role.env.typ == env::EnvType::Offline;
  a.config_input.offline = offline;
  if (!offline) {
    std::optional<api::ChClientSync> db;
    try {
      db.emplace(api::ChClientSync::create(cfg.role));
    } catch (const vorn::Error&) {
      throw vorn::Error::wrap("connect to DB during master startup");
    }
    scheduler::insert_job(a.job, *db);
    if (a.read_admin_row) {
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
  if (a.job_ref) a.job.update_ref(*a.job_ref);
  a.scheduler_settings.work_stealing = cfg.work_stealing;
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
  std::shared_ptr<const live::SessionConfig> shared = std::move(a.config);
  auto test_scheduler = TestScheduler::create(std::move(ts));
  auto& sched = *test_scheduler->scheduler;

  std::unique_ptr<Notifier> notifier;
  const pgraph::JobRef job_ref = a.job.to_job_ref();
  if (offline) {
    notifier = std::make_unique<Notifier>(Recipients{}, shared->role.env.web_addr, nullptr, job_ref);
  } else {
    try {
      // Not movable: built in place from the factory's result.
      notifier.reset(
          new Notifier(Notifier::create(api::ChClientSync::create(shared->role), shared->role.env, shared->role.tls, a.ci, job_ref)));
    } catch (const vorn::Error& e) {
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

  a.settings.offline = offline;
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
  if (forgotten_) return;
  log::info(kMasterLog, "master session released, freeing resources now");
  // The mergers refer into the Python session's graph: they go under its lock.
  if (!syncers_.empty() || vassal_stream_) {
    SessionGuard g(*process_);
    syncers_.clear();
    vassal_stream_.reset();
  }
}

void MasterSession::forget() {
  forgotten_ = true;
  // The inherited scheduler owns the parent's listener and connections: shutting it down
  // here would stop the parent accepting, and its saver would write the parent's row. Their
  // descriptors are closed, so that neither this child nor what it forks holds them.
  if (test_scheduler_ && test_scheduler_->scheduler) scheduler().drop_hub_in_child();
  (void)test_scheduler_.release();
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
  guard_load([&] {
    SessionGuard g(*process_);
    test_scheduler_->selection->set_test_scope(process_->lang().load_test_scope());
  });
  // A forked vassal would inherit the stored baselines and the selection's state, none of
  // which it reads (its load plan comes in the hello reply): they are loaded after the fork.
  if (settings_.threaded) select_tests();
}

void MasterSession::select_tests() {
  auto& sched = scheduler();
  tracer::SpanRef span = tracer::enter_span(db::Span::create("program.load", "select_tests"));
  guard_load(
      [&] {
        {
          SessionGuard g(*process_);
          if (settings_.ignore_baseline)
            log::info(kMasterLog, "Baselines ignored by configuration, no tests will be auto-skipped");
          else if (settings_.offline)
            log::info(kMasterLog, "Offline mode, no tests will be auto-skipped");
          else
            test_scheduler_->selection->load_baselines(process_->lang(), sched.job);
        }
        test_scheduler_->load_deps_map();
        sched.save_status();
        if (notifier_) notifier_->send_started(started_facts());
        span.finish(as_row(SpanResult::Ok));
        timeline_.mark("baseline load");
      },
      &span);
}

void MasterSession::guard_load(const std::function<void()>& step, tracer::SpanRef* span) {
  try {
    step();
  } catch (const vorn::Error& e) {
    if (span != nullptr) {
      span->set_error(fmt::format("{:#}", e));
      span->finish(as_row(SpanResult::Error));
    }
    {
      SessionGuard g(*process_);
      try {
        announce_finished(published_, test_scheduler_->config->role, parallel_session_id_);
      } catch (const vorn::Error&) {
        // The load's error is the one the caller needs.
      }
      scheduler().job.result = as_row(SpanResult::Error);
    }
    process_->close_trace(SpanResult::Error);
    throw;
  }
}

StartedFacts MasterSession::started_facts() {
  auto& sched = scheduler();
  StartedFacts f;
  f.web_link = sched.job_url;
  f.branch = sched.job.branch;
  f.eta = sched.estimated_duration;
  f.selection_on = !settings_.ignore_baseline && !settings_.offline;
  f.n_nodes = sched.parallel.node_count;
  f.workers_per_node = sched.parallel.workers_per_node;
  for (const auto& [id, def] : test_scheduler_->registry().tests)
    f.tests.push_back({.expected = def->task_def.select.in_scope,
                       .selected = def->task_def.select.selected,
                       .max_expected_time = def->task_def.max_expected_time()});
  return f;
}

MasterSession::LoadPlan MasterSession::get_load_plan() { return test_scheduler_->selection->load_plan(); }

WorkerRange MasterSession::get_worker_range() {
  const auto& p = scheduler().parallel;
  return vassal_worker_range(p.node_index, p.node_count, p.workers_per_node).value_or(WorkerRange{});
}

// ---- the local vassal

std::unique_ptr<TestSession> MasterSession::finish_load(std::unique_ptr<TestSession> self) {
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
  auto [conn, init] = SessionVassal::connect(factory, node, limit);
  auto vassal = std::make_unique<SessionVassal>(process.vassal_process(), std::move(factory_ref), std::move(conn),
                                                std::move(forker), hooks, std::move(init), /*is_local=*/true,
                                                process.vassal_seams());
  (void)hooks;
  return vassal;
}

}  // namespace

std::unique_ptr<TestSession> MasterSession::finish_load_fork(std::unique_ptr<TestSession> self) {
  const uint64_t node = scheduler().parallel.node_index;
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
    auto process = process_;
    auto factory = conn_factory_;
    auto forker = forker_;
    auto hooks = session_hooks_;
    const auto limit = settings_.vassal_hello_limit;
    process->reinstall_crash_handler();
    forget();
    self.reset();
    std::unique_ptr<SessionVassal> vassal;
    try {
      vassal = start_local_vassal(*process, *factory, factory, forker, hooks, node, limit);
    } catch (const vorn::Error& e) {
      log::error(kMasterLog, "Vassal cannot connect to master: {:#}", e);
      process->exit_process(1);
    }
    vassal->set_worker_hooks(hooks->start_vassal());
    return vassal;
  }
  check_threads_after_fork();
  process_->start_tracer_threads();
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
    if (now >= deadline) {
      log::debug(kMasterLog, "Own vassal not connected within {}, answered later",
                 format_duration_debug(settings_.own_vassal_hello_wait));
      return;
    }
    try {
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

void MasterSession::drop_unforked_workers(uint64_t tests) {
  if (tests == 0) return;  // no worker is forked and nothing is planned
  auto& sched = scheduler();
  const auto& p = sched.parallel;
  const auto range = vassal_worker_range(p.node_index, p.node_count, p.workers_per_node);
  if (!range) return;
  const WorkerRange forked = forked_workers(*range, tests);
  for (uint64_t w = forked.end; w < range->end; ++w)
    if (!sched.drop_absent_worker(w)) log::warn(kMasterLog, "Worker #{} is not forked but was already seen", w);
}

std::unique_ptr<TestSession> MasterSession::finish_load_threaded(std::unique_ptr<TestSession> self) {
  hooks_ = session_hooks_->start_master();
  const uint64_t node = scheduler().parallel.node_index;
  auto process = process_;
  auto factory = conn_factory_;
  auto forker = forker_;
  auto hooks = session_hooks_;
  const auto limit = settings_.vassal_hello_limit;
  try {
    forker_->run_in_thread("vassal", [process, factory, forker, hooks, node, limit] {
      // A failure here must not take the master down: it ends the thread, and the master's
      // wait sees the vassal's connection end as for a forked vassal.
      try {
        auto vassal = start_local_vassal(*process, *factory, factory, forker, hooks, node, limit);
        vassal->set_worker_hooks(hooks->start_vassal());
        vassal->run();
      } catch (const std::exception& e) {
        log::error(kMasterLog, "Threaded vassal failed: {}", e.what());
      }
    });
  } catch (const std::exception& e) {
    throw vorn::Error(fmt::format("Cannot start vassal thread: {}", e.what()));
  }
  timeline_.mark("vassal start");
  return self;
}

MasterSession::Collected MasterSession::wait_for_vassal() {
  WatchdogLease lease([p = process_](std::optional<std::chrono::nanoseconds> t) { p->kick_watchdog(t); });
  log::info(kMasterLog, "start waiting for vassal tests");
  const uint64_t node = scheduler().parallel.node_index;
  const auto deadline = std::chrono::steady_clock::now() + settings_.own_vassal_bound;
  while (vassal_links_.find(node) == nullptr) {
    poll_events(false, false);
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
      out.failed_reports = std::exchange(failed_collect_reports_, std::nullopt);
      // the tests in scope, which scheduling the collection counted for the job report
      out.tests = scheduler().report.n_total;
      return out;
    }
    if (!vassal_links_.find(node)->connected) {
      log::error(kMasterLog, "vassal disconnected before sending back tests");
      throw vorn::Error("vassal disconnected before sending back tests");
    }
    poll_events(false, false);
    if (collect_succeeded_) continue;
    const VassalLink* link = vassal_links_.find(node);
    if (link == nullptr || !link->connected) {
      scheduler().job.result = as_row(SpanResult::InternalError);
      scheduler().job.error = "Test collection could not start";
      throw vorn::Error("Own vassal disconnected before tests collected");
    }
  }
}

// ---- one poll

MasterSession::Polled MasterSession::poll_events(bool closing, bool draining, bool no_wait) {
  process_->kick_watchdog(settings_.watchdog);
  if (notifier_) notifier_->send_failing(scheduler().job_url);
  std::optional<std::chrono::nanoseconds> wait =
      closing || no_wait ? std::chrono::nanoseconds(0) : settings_.poll_interval;
  // A planning pass due sooner than the poll interval must not wait for it.
  if (auto due = test_scheduler_->until_next_pass(); due && wait && *due < *wait) wait = *due;
  auto events = scheduler().poll(wait, [&](const hub::ClientKey& key, std::span<const uint8_t> data) {
    return hello_reply(key, data, closing, draining);
  });
  Polled out;
  out.had_events = !events.empty();
  out.app_coverage = process_events(events);
  return out;
}

std::vector<uint8_t> MasterSession::hello_reply(const hub::ClientKey& key, std::span<const uint8_t> data,
                                                bool closing, bool draining) {
  switch (key.kind) {
    case hub::ClientKey::Kind::Worker:
      return encode_msg(closing);
    case hub::ClientKey::Kind::App: {
      SessionGuard g(*process_);
      AppHelloReply reply{.closing = closing || draining,
                          .run_config = test_scheduler_->config->run,
                          .job_id = scheduler().job.id,
                          .module_hashes = process_->module_hashes(),
                          .parallel_config = scheduler().parallel,
                          .load_config = load_config_};
      return encode_msg(reply);
    }
    case hub::ClientKey::Kind::Vassal: {
      auto hello = scheduler::SchedHelloData::decode(data);
      auto init = vassal_hello_reply<SessionTypes>(vassal_links_, key.num, hello, scheduler().parallel,
                                                   test_scheduler_->selection->load_plan(),
                                                   test_scheduler_->config->run, closing);
      return encode_msg(init);
    }
  }
  return {};
}

bool MasterSession::process_events(std::vector<scheduler::SchedulerEvent>& events) {
  bool app_coverage = false;
  for (auto& event : events) {
    try {
      process_event(event, app_coverage);
    } catch (const std::exception& e) {
      log::error(kMasterLog, "Error while processing event: {}; proceeding", e.what());
    }
  }
  test_scheduler_->post_events();
  return app_coverage;
}

void MasterSession::process_event(scheduler::SchedulerEvent& event, bool& app_coverage) {
  using Kind = hub::ClientKey::Kind;
  if (auto* hello = std::get_if<scheduler::ev::Hello>(&event)) {
    if (hello->key.kind == Kind::Vassal) return;
    auto data = scheduler::SchedHelloData::decode(hello->data);
    auto label = fmt::format("{}[tid={}]", data.client_name, data.thread_id);
    {
      SessionGuard g(*process_);
      syncers_[hello->key] = live::CoverageSyncer::create(std::move(label), process_->lang());
    }
    if (hello->key.kind == Kind::Worker && pin_workers_) send_worker_affinity(hello->key.num, true);
  } else if (auto* gone = std::get_if<scheduler::ev::ClientGone>(&event)) {
    switch (gone->key.kind) {
      case Kind::Worker: {
        SessionGuard g(*process_);
        syncers_.erase(gone->key);
        break;
      }
      case Kind::App:
        end_app_syncer(gone->key);
        break;
      case Kind::Vassal:
        vassal_links_.gone(gone->key.num, scheduler().parallel.node_count);
        break;
    }
  } else if (auto* fin = std::get_if<scheduler::ev::TaskFinished>(&event)) {
    process_task_finished(fin->key, fin->msg, fin->duplicate, fin->task);
  } else if (auto* msg = std::get_if<scheduler::ev::Message>(&event)) {
    switch (msg->key.kind) {
      case Kind::Worker:
        process_worker_message(msg->key, msg->data.span());
        break;
      case Kind::App:
        if (process_app_msg(msg->key, msg->data.span())) app_coverage = true;
        break;
      case Kind::Vassal:
        if (process_vassal_message(msg->key.num, msg->data.span())) app_coverage = true;
        break;
    }
  }
}

bool MasterSession::process_vassal_message(uint64_t vassal, std::span<const uint8_t> bytes) {
  const auto& parallel = scheduler().parallel;
  BasicVassal2SchedMsg<SessionTypes> msg;
  try {
    msg = decode_msg<BasicVassal2SchedMsg<SessionTypes>>(bytes);
  } catch (const vorn::Error& e) {
    // The own vassal's collection that does not decode is a failed collection: the wait for
    // it would never end otherwise.
    if (vassal == parallel.node_index && !collect_succeeded_ && !bytes.empty() && bytes[0] == 0) {
      process_collected_tasks(SessionCollectedTestsResult{
          CollectErrors{{fmt::format("Cannot deserialize msg from vassal: {:#}", e)}, {}}});
      return false;
    }
    throw vorn::Error::wrap("Cannot deserialize msg from vassal");
  }
  if (!vassal_message_allowed<SessionTypes>(vassal, msg, parallel)) return false;
  if (auto* collected = std::get_if<BasicCollectedTests<SessionTypes>>(&msg)) {
    process_collected_tasks(std::move(collected->result));
    return false;
  }
  auto& finished = std::get<VassalTaskFinished>(msg);
  std::vector<scheduler::SchedulerEvent> events;
  scheduler().handle_finished(finished.worker, std::move(finished.msg), events);
  return process_events(events);
}

// ---- results and worker messages

void MasterSession::process_task_finished(const hub::ClientKey& key, const scheduler::TaskFinishedMsg& msg,
                                          bool repeated, scheduler::Task* task) {
  // The scheduler's own KILLED result for a test whose worker kept going away carries no
  // worker payload: nothing to merge or hand to the plugin, but the test is finished.
  if (msg.payload.empty() && msg.span.result == static_cast<uint8_t>(SpanResult::Killed)) {
    if (repeated || task == nullptr) return;
    const bool rescheduled = test_scheduler_->handle_task_finished(msg, *task);
    if (notifier_) notify_task_finished(*notifier_, msg.span, rescheduled);
    // The plugin reports the test as failed: a scheduled test never goes missing.
    if (hooks_ && hooks_->handle_finished(FinishedTest{{}, msg.span, rescheduled})) stop_requested_ = true;
    return;
  }
  WorkerFinishedMsg fin;
  try {
    fin = decode_worker_finished(msg.payload);
  } catch (const std::exception& e) {
    throw vorn::Error(fmt::format("Error deserializing {} finished message: {}", key.pretty(), what_of(e)));
  }
  if (auto* d = std::get_if<wfin::Discovery>(&fin)) {
    test_scheduler_->handle_discovery_finished(std::move(d->group));
    return;
  }
  if (std::holds_alternative<wfin::BatchFinished>(fin)) {
    log::error(kMasterLog, "Unexpected BatchFinished in task finished message");
    return;
  }
  auto& test = std::get<wfin::Test>(fin);
  if (test.stats_report) record_coverage_stats(coverage_stats_, decode_msg<CoverageStatsReport>(*test.stats_report));
  process_coverage_msg(key, decode_msg<CoverageMsg>(test.coverage));
  // A repeated result (a vassal's made-up TIMEOUT and then the worker's own, a replay) was
  // counted when it first came: its coverage is merged, nothing else.
  if (repeated || task == nullptr) return;
  const bool rescheduled = test_scheduler_->handle_task_finished(msg, *task);
  if (notifier_) notify_task_finished(*notifier_, msg.span, rescheduled);
  if (hooks_ && hooks_->handle_finished(FinishedTest{test.report_bytes, msg.span, rescheduled})) stop_requested_ = true;
}

void MasterSession::process_worker_message(const hub::ClientKey& key, std::span<const uint8_t> bytes) {
  WorkerFinishedMsg fin;
  try {
    fin = decode_worker_finished(bytes);
  } catch (const std::exception& e) {
    throw vorn::Error(fmt::format("Error deserializing worker message from {}: {}", key.pretty(), what_of(e)));
  }
  if (auto* batch = std::get_if<wfin::BatchFinished>(&fin)) {
    process_coverage_msg(key, decode_msg<CoverageMsg>(batch->coverage));
    return;
  }
  log::warn(kMasterLog, "Unexpected worker message type from {}", key.pretty());
}

void MasterSession::process_collected_tasks(SessionCollectedTestsResult result) {
  if (auto own = process_->own_coverage_stats()) {
    std::vector<CoverageStatsReport> one{std::move(*own)};
    log_coverage_stats(true, one);
  } else {
    log_coverage_stats(false, {});
  }
  auto& sched = scheduler();
  timeline_.mark("collection");
  if (auto* msg = std::get_if<SessionCollectedTestsMsg>(&result.value)) {
    if (msg->coverage_stats) record_coverage_stats(coverage_stats_, *msg->coverage_stats);
    std::optional<std::string> failure;
    try {
      SessionGuard g(*process_);
      // The collected tests take their coverage from the stored baselines, which then go
      // (`copy_excluded_coverage`): done before the collection's graph is decoded, the two
      // never sit side by side at the job's peak. Line hits of the baselines land on the
      // probes the collection brings, so with line coverage the graph comes first.
      const bool graph_first = test_scheduler_->config->run.incremental_line_coverage;
      auto take_tests = [&] {
        test_scheduler_->handle_collected(msg->tests, msg->deselected, process_->lang());
        deselected_ = msg->deselected.size();
        collected_ = msg->tests.size();
        drop_unforked_workers(collected_);
      };
      if (!graph_first) take_tests();
      std::shared_ptr<live::CoverageSyncer> merger = live::CoverageSyncer::create("vassal", process_->lang());
      try {
        auto cov_lock = GlobalCoverage::instance().lock_coverage();
        merger->sync_baseline(msg->pgraph);
      } catch (const vorn::Error&) {
        throw vorn::Error::wrap("deserializing vassal baseline");
      }
      std::vector<uint8_t>().swap(msg->pgraph);
      // Forked workers go on from it; threads share the vassal's graph and send their own.
      if (!settings_.threaded) vassal_stream_ = std::move(merger);
      if (graph_first) take_tests();
      timeline_.mark("analysis");
      test_scheduler_->schedule_collected();
      scheduled_ = scheduler().task_defs.size();
      timeline_.mark("scheduling");
    } catch (const vorn::Error& e) {
      failure = fmt::format("{:#}", e);
      // A collection that failed runs nothing, whatever its tests staged before the failure.
      for (auto& queue : sched.staged) queue.clear();
    }
    if (!failure) {
      // Only now: a collection that could not be merged or scheduled must not look good to
      // the wait, the baseline save or the export.
      collect_succeeded_ = true;
      if (!msg->collect_reports.empty()) failed_collect_reports_ = std::move(msg->collect_reports);
      sched.save_status();
      return;
    }
    result = SessionCollectedTestsResult{CollectErrors{{std::move(*failure)}, {}}};
  }
  auto& err = std::get<CollectErrors>(result.value);
  collect_succeeded_ = false;
  log_collection_errors(err.errors);
  sched.job.result = as_row(SpanResult::Error);
  sched.job.error = collection_error_text(err.errors);
  sched.load_errors = err.errors;
  failed_collect_reports_ = std::move(err.collect_reports);
  sched.save_status();
}

void MasterSession::finish_collect(SessionCollectedTestsResult result) { process_collected_tasks(std::move(result)); }

// ---- coverage merge

bool MasterSession::process_app_msg(const hub::ClientKey& key, std::span<const uint8_t> bytes) {
  App2MasterMsg msg;
  try {
    msg = decode_app2master(bytes);
  } catch (const std::exception& e) {
    throw vorn::Error(fmt::format("Error deserializing {} message: {}", key.pretty(), what_of(e)));
  }
  auto& cov = std::get<AppCoverage>(msg);
  if (cov.stats) record_coverage_stats(coverage_stats_, *cov.stats);
  process_coverage_msg(key, cov.coverage);
  if (hooks_) hooks_->handle_app_coverage(process_->session_ref());
  return !std::holds_alternative<cov::Empty>(cov.coverage);
}

void MasterSession::process_coverage_msg(const hub::ClientKey& key, const CoverageMsg& msg) {
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, cov::FatCollector>) {
          auto it = syncers_.find(key);
          if (it == syncers_.end()) {
            log::warn(kMasterLog, "fat collector from {} with no active syncer, dropping", key.pretty());
            return;
          }
          // Decoded before the locks: only the merge needs them.
          auto collector = it->second->decode_fat_collector(m.collector);
          SessionGuard g(*process_);
          auto cov_lock = GlobalCoverage::instance().lock_coverage();
          it->second->add_fat_collector(std::move(collector));
        } else if constexpr (std::is_same_v<T, cov::BaselineAndDelta>) {
          sync_baseline(key, m.graph);
          if (syncers_.contains(key)) sync_delta(key, m.delta, m.snapshot);
        } else if constexpr (std::is_same_v<T, cov::Delta>) {
          sync_delta(key, m.delta, m.snapshot);
        } else if constexpr (std::is_same_v<T, cov::ForkedDelta>) {
          if (continue_vassal_stream(key, m.base)) sync_delta(key, m.delta, m.snapshot);
        }
      },
      msg);
}

void MasterSession::sync_baseline(const hub::ClientKey& key, std::span<const uint8_t> graph) {
  auto it = syncers_.find(key);
  if (it == syncers_.end()) {
    log::warn(kMasterLog, "baseline from {} with no active syncer, dropping", key.pretty());
    return;
  }
  auto& syncer = *it->second;
  try {
    SessionGuard g(*process_);
    auto cov_lock = GlobalCoverage::instance().lock_coverage();
    syncer.sync_baseline(graph);
  } catch (const vorn::Error& e) {
    log::error(kMasterLog,
               "baseline deserialization error from {}, msg_bytes={}, des_strings={}, caches=[{}]: {:#}. Dropping "
               "syncer.",
               key.pretty(), graph.size(), syncer.n_strings(), syncer.cache_summary(), e);
    drop_syncer(key);
  }
}

void MasterSession::sync_delta(const hub::ClientKey& key, std::span<const uint8_t> delta,
                               std::span<const uint64_t> snapshot) {
  auto it = syncers_.find(key);
  if (it == syncers_.end()) {
    log::warn(kMasterLog, "delta from {} with no active syncer, dropping", key.pretty());
    return;
  }
  auto& syncer = *it->second;
  std::optional<std::string> error;
  try {
    SessionGuard g(*process_);
    auto cov_lock = GlobalCoverage::instance().lock_coverage();
    syncer.sync_delta_buf(delta);
  } catch (const vorn::Error& e) {
    error = fmt::format("{:#}", e);
  }
  auto mine = syncer.take_state_snapshot();
  if (error) {
    log::error(kMasterLog,
               "pgraph delta deserialization error from {}, msg_bytes={}, des_strings={}, caches=[{}]: {}. Dropping "
               "syncer.",
               key.pretty(), delta.size(), syncer.n_strings(), syncer.cache_summary(), *error);
    drop_syncer(key);
    return;
  }
  if (!std::equal(mine.begin(), mine.end(), snapshot.begin(), snapshot.end())) {
    log::error(kMasterLog, "coverage stream drift from {}: sender snapshot [{}] != receiver [{}], caches=[{}]. Dropping "
                        "syncer.",
               key.pretty(), fmt::join(snapshot, ", "), fmt::join(mine, ", "), syncer.cache_summary());
    drop_syncer(key);
  }
}

bool MasterSession::continue_vassal_stream(const hub::ClientKey& key, std::span<const uint64_t> base) {
  auto it = syncers_.find(key);
  if (it == syncers_.end()) {
    log::warn(kMasterLog, "forked stream from {} with no active syncer, dropping", key.pretty());
    return false;
  }
  try {
    if (!vassal_stream_)
      throw IoError(IoErrorKind::InvalidData, "a stream forked from the vassal's collection, which was not merged");
    SessionGuard g(*process_);
    it->second->continue_from(vassal_stream_, base);
  } catch (const vorn::Error& e) {
    log::error(kMasterLog, "forked stream from {}: {:#}. Dropping syncer.", key.pretty(), e);
    drop_syncer(key);
    return false;
  }
  return true;
}

void MasterSession::drop_syncer(const hub::ClientKey& key) {
  {
    SessionGuard g(*process_);
    syncers_.erase(key);
  }
  if (key.kind == hub::ClientKey::Kind::Worker) scheduler().close_worker(key.num);
}

void MasterSession::end_app_syncer(const hub::ClientKey& key) {
  auto it = syncers_.find(key);
  if (it == syncers_.end()) return;
  SessionGuard g(*process_);
  if (it->second->baseline() == nullptr) it->second->drop_fat_collectors();
  syncers_.erase(it);
}

// ---- the run

void MasterSession::send_worker_affinity(uint64_t worker, bool log_failure) {
  try {
    scheduler().send(hub::ClientKey::worker(worker),
                     scheduler::Sched2WorkerMsg(scheduler::s2w::SetAffinity{scheduler().parallel.calc_affinity(worker, 0)}));
  } catch (const std::exception& e) {
    if (log_failure) log::debug(kMasterLog, "Cannot send affinity msg to worker: {}", e.what());
  }
}

void MasterSession::handle_redundant() {
  if (!test_scheduler_->config->run.skip_redundant) return;
  const auto now = utc_now();
  for (auto& [id, def] : test_scheduler_->registry().tests) {
    // Collected in this run and left out by the selection; a test only a baseline knows is
    // out of scope.
    if (def->task_def.select.selected || !def->task_def.select.in_scope) continue;
    def->task_def.result = SpanResult::SkippedRedundant;
    tracer::SpanRef span = tracer::enter_span(db::Span::create("test", id));
    for (const auto& [job, b] : def->baselines) {
      if (b.hits != 0) continue;
      log::debug(kMasterLog, "Test excluded, unmodified from previous job {} on branch {}, commit {}, {} hours ago",
                 job->pretty_id, job->branch, job->git_hash,
                 std::chrono::duration_cast<std::chrono::hours>(now - job->start_time).count());
    }
    span.finish(as_row(SpanResult::SkippedRedundant));
  }
}

void MasterSession::run() {
  WatchdogLease lease([p = process_](std::optional<std::chrono::nanoseconds> t) { p->kick_watchdog(t); });
  tracer::SpanRef span = tracer::enter_span(db::Span::create("run", "scheduler"));
  std::optional<std::string> loop_error;
  bool signaled = false;
  auto note_error = [&](const std::exception& e) {
    loop_error = e.what();
    auto* se = dynamic_cast<const scheduler::Error*>(&e);
    signaled = se != nullptr && se->code() == scheduler::ErrorCode::Signaled;
    // Ctrl-C or SIGTERM is the user's end of the run, not an error: the console stays pytest's.
    if (signaled)
      log::info(kMasterLog, "Main loop ended: {}", e.what());
    else
      log::error(kMasterLog, "Error in main loop: {}", e.what());
  };
  try {
    // Nothing to run (nothing selected): the poll only takes what is already there.
    poll_events(false, false, scheduler().all_finished());
  } catch (const std::exception& e) {
    note_error(e);
  }
  handle_redundant();
  if (settings_.worker_cpu_pinning) {
    pin_workers_ = true;
    const auto& p = scheduler().parallel;
    for (uint64_t w = p.node_index * p.workers_per_node; w < (p.node_index + 1) * p.workers_per_node; ++w)
      send_worker_affinity(w, false);
  }
  while (!scheduler().all_finished()) {
    if (stop_requested_) {
      log::info(kMasterLog, "The plugin ended the run; {} tests left unfinished", scheduler().report.unfinished_count());
      break;
    }
    if (!vassal_links_.any_connected()) {
      log::error(kMasterLog, "All vassals disconnected before all tests finished");
      loop_error = "All vassals disconnected before all tests finished";
      signaled = false;
      break;
    }
    try {
      poll_events(false, false);
    } catch (const std::exception& e) {
      note_error(e);
      break;
    }
  }
  timeline_.mark("tests");
  close_apps_and_drain();
  for (;;) {
    try {
      if (!poll_events(true, true).had_events) break;
    } catch (const std::exception&) {
      break;
    }
  }
  timeline_.mark("merge");
  {
    SessionGuard g(*process_);
    scheduler().parallel.reset_affinity();
  }
  if (test_scheduler_->discovery) {
    try {
      SessionGuard g(*process_);
      DiscoveryTrace{test_scheduler_->discovery->results}.save(test_scheduler_->config->role, scheduler().job.id);
    } catch (const std::exception& e) {
      log::error(kMasterLog, "Error saving discovery trace: {}", e.what());
    }
  }
  if (loop_error) {
    span.set_error(*loop_error);
    record_loop_error(scheduler().job, *loop_error, signaled);
  } else if (stop_requested_ && !scheduler().all_finished()) {
    // Cut short as an interrupted run is: never a baseline candidate, since it saves none.
    record_loop_error(scheduler().job, "pytest ended the run early (-x, --maxfail, a test's KeyboardInterrupt)", true);
  }
  // A run that lost its vassal, failed or was terminated (SIGTERM) reports what never finished,
  // so the counts add up; one interrupted by Ctrl-C or stopped is pytest's interrupted or
  // stopped run.
  const bool terminated = signaled && process_->crash().received_signal() == SIGTERM;
  if ((!signaled || terminated) && !stop_requested_ && !scheduler().all_finished())
    report_unfinished(loop_error.value_or("the run ended"));
  scheduler().finish();
  span.finish(as_row(trace_result_for(static_cast<SpanResult>(scheduler().job.result))));
  finish_run();
}

void MasterSession::report_unfinished(std::string_view why) {
  if (!hooks_) return;
  std::vector<std::string> names;
  for (const auto& [id, ref] : scheduler().subtasks) {
    if (!ref.unfinished || ref.task == nullptr || ref.index >= ref.task->subtasks.size()) continue;
    const scheduler::WorkerTask& item = ref.task->subtasks[ref.index].item;
    if (item.kind != scheduler::WorkerTaskKind::DiscoveryBatch) names.push_back(item.name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    db::Span test = db::Span::create("test", name);
    test.result = as_row(SpanResult::Error);
    test.error = fmt::format("not run to its end: {}", why);
    hooks_->handle_finished(FinishedTest{{}, test, false});
  }
  if (names.empty()) return;
  if (scheduler().job.result == as_row(SpanResult::Killed))
    log::info(kMasterLog, "{} tests did not finish: {}", names.size(), why);
  else
    log::warn(kMasterLog, "{} tests did not finish: {}", names.size(), why);
}

void MasterSession::close_apps_and_drain() {
  for (const auto& [key, syncer] : syncers_) {
    if (key.kind != hub::ClientKey::Kind::App) continue;
    try {
      scheduler().send(key, Master2AppMsg(AppClose{}));
    } catch (const std::exception& e) {
      log::warn(kMasterLog, "Close send to {}: {}", key.pretty(), e.what());
    }
  }
  DrainWindow window(DrainWindow::Clock::now(), settings_.drain_window);
  while (window.keep_going(DrainWindow::Clock::now(), app_syncer_count())) {
    try {
      if (poll_events(false, true).app_coverage) window.progress(DrainWindow::Clock::now());
    } catch (const std::exception& e) {
      log::error(kMasterLog, "Error draining app coverage: {}", e.what());
      break;
    }
  }
}

void MasterSession::finish_run() {
  auto& sched = scheduler();
  tracer::SpanRef span = tracer::enter_span(db::Span::create("run", "finish"));
  // A run the plugin ended (-x) leaves tests unfinished by design: nothing to warn of.
  // A terminated run leaves tests unfinished by design too.
  const bool killed = sched.job.result == as_row(SpanResult::Killed);
  if (stop_requested_ || killed ? sched.report.unfinished_count() == 0 : can_conclude(sched.report)) {
    SessionGuard g(*process_);
    // Every test ended and the drain merged what the workers sent: their streams' decoded
    // objects, and the collection they went on from, go before the save encodes the graph.
    // A worker still connected sends no coverage any more; were it to, it is dropped as from
    // a worker whose syncer a recycling ended.
    std::erase_if(syncers_, [](const auto& kv) { return kv.first.kind == hub::ClientKey::Kind::Worker; });
    vassal_stream_.reset();
    sched.report.coverage = process_->collect_coverage_totals();
    const auto decision = decide_baseline_save(test_scheduler_->config->run.disable_sensors, collect_succeeded_,
                                               sched.all_finished());
    if (decision == BaselineSave::NotAllFinished) sched.log_status(true);
    if (decision == BaselineSave::Save) {
      try {
        process_->save_baseline();
      } catch (const std::exception& e) {
        // The services out of reach are said once, at the run's end (say_services_lost).
        baseline_lost_ = true;
        log::log(env::current_outage() ? log::Level::Debug : log::Level::Error, kMasterLog, "Error saving session: {}",
                 e.what());
      }
    }
    process_->log_graph_reports();
  }
  std::vector<CoverageStatsReport> stats;
  stats.reserve(coverage_stats_.size());
  for (const auto& [id, r] : coverage_stats_) stats.push_back(r);
  log_coverage_stats(test_scheduler_->config->run.coverage_stats, stats);
  log_report();
  span.finish(as_row(SpanResult::Ok));
  timeline_.mark("save");
}

void MasterSession::say_services_lost() const {
  const auto o = env::current_outage();
  if (!o) return;
  if (baseline_lost_) {
    log::warn(kMasterLog,
              "Cannot reach the services at {} ({}): this job was not stored (later jobs cannot select against it; "
              "its status, logs and notification are lost); its tests ran and report as usual",
              o->host, o->error);
  } else {
    log::warn(kMasterLog, "Cannot reach the services at {} ({}): some of this job's status and logs were not stored",
              o->host, o->error);
  }
}

void MasterSession::log_report() {
  test_scheduler_->log_report();
  auto baselines = process_->report_baselines();
  baselines.master_label = settings_.master_label;
  log::info(kMasterLog, "{}", test_run_report(scheduler().report, baselines, utc_now()));
}

// ---- the end

int32_t MasterSession::get_exit_status(std::unique_ptr<TestSession> self, std::optional<CovExportRequest> cov) {
  vorn::check(self.get() == this, "get_exit_status on another session");
  WatchdogLease lease([p = process_](std::optional<std::chrono::nanoseconds> t) { p->kick_watchdog(t); });
  auto& sched = scheduler();
  if (cov) {
    if (collect_succeeded_ == true && sched.all_finished()) {
      try {
        SessionGuard g(*process_);
        auto t = process_->export_coverage(*cov);
        log::info(kMasterLog, "Coverage exported: {} files, {}/{} lines to {}", t.files, t.covered_lines,
                  t.coverable_lines, cov->output.string());
      } catch (const std::exception& e) {
        log::error(kMasterLog, "Error exporting coverage to {}: {}", cov->output.string(), e.what());
      }
    } else {
      log::error(kMasterLog, "Coverage not exported to {}: session did not complete", cov->output.string());
    }
  }
  try {
    announce_finished(published_, test_scheduler_->config->role, parallel_session_id_);
  } catch (const std::exception& e) {
    log::log(env::current_outage() ? log::Level::Debug : log::Level::Error, kMasterLog,
             "Error announcing session finished: {}", e.what());
  }
  if (settle_final_result(sched.job, sched.report.error, process_->crash())) sched.save_status();
  const auto result = static_cast<SpanResult>(sched.job.result);
  process_->set_trace_result(result);
  auto report = sched.create_session_report();
  if (notifier_) notifier_->send_finished(finished_facts(report, sched.env.web_addr, true));
  const auto closing = PhaseTimeline::Clock::now();
  sched.stop_signal_checks();
  close_vassals(vassal_links_, [&](uint64_t v) {
    sched.send(hub::ClientKey::vassal(v), BasicSched2VassalMsg<SessionTypes>(BasicClose<SessionTypes>{report}));
  });
  sched.close_workers();
  if (auto pid = std::exchange(local_vassal_pid_, std::nullopt)) {
    const VassalLink* own = vassal_links_.find(sched.parallel.node_index);
    // The hub stays served while the vassal ends: its half-closed connection is answered with
    // the master's end of it, which the vassal waits for before it exits.
    auto serve = [&](std::chrono::milliseconds wait) {
      try {
        (void)sched.poll(wait, [&](const hub::ClientKey& key, std::span<const uint8_t> data) {
          return hello_reply(key, data, true, true);
        });
      } catch (const std::exception& e) {
        log::debug(kMasterLog, "Serving the hub while the vassal ends: {}", e.what());
        std::this_thread::sleep_for(wait);
      }
    };
    close_own_vassal(*pid, own != nullptr && own->connected, settings_.own_vassal, serve);
  }
  say_services_lost();
  report.log("UTC");
  sched.shutdown();
  int32_t status = exit_status_for(result);
  // Ended by SIGTERM: the status a shell gives a process that signal killed, as plain pytest's.
  if (result == SpanResult::Killed && process_->crash().received_signal() == SIGTERM) status = 128 + SIGTERM;
  {
    SessionGuard g(*process_);
    process_->close_trace(trace_result_for(result));
  }
  timeline_.mark("shutdown");
  timeline_.note("close to exit", PhaseTimeline::Clock::now() - closing);
  timeline_.note("first work wait", sched.first_work_wait);
  // The master's share of the job spent waiting on its clients (the network, for other nodes).
  timeline_.note("receive wait", hub::receive_wait());
  log::debug(kMasterLog, "{}", timeline_.render());
  self.reset();
  return status;
}

}  // namespace vorn::run
