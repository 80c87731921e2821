// The master session's run: the loop over the scheduler's events, the drain, the baseline
// save and the exit status.
#include "run/master.h"
#include "run/master_internal.h"

#include <algorithm>
#include <signal.h>

#include <exception>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/fmt_util.h"
#include "base/log.h"
#include "base/msg_codec.h"
#include "live/coverage_syncer.h"
#include "run/announce_finished.h"
#include "scheduler/job_record.h"
#include "tracer/trace_context.h"
#include "run/app_messages.h"
#include "run/test_registry.h"
#include "scheduler/scheduler.h"
#include "run/notifier.h"
#include "run/test_scheduler.h"
#include "scheduler/job_report.h"
#include "scheduler/session_report.h"
#include "env/services_outage.h"
#include "hub/receive_wait.h"
#include "scheduler/parallel.h"
#include "db/job_status.h"
#include "db/telemetry.h"

namespace vorn::run {

namespace {

using master_detail::as_row;
using master_detail::kMasterLog;
using master_detail::utc_now;
using pgraph::SpanResult;

}  // namespace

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
        log::log(env::services_quiet() ? log::Level::Debug : log::Level::Error, kMasterLog, "Error saving session: {}",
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
    log::log(env::services_quiet() ? log::Level::Debug : log::Level::Error, kMasterLog,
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
