#include "run/master_process.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "cov_export/export.h"
#include "infra/os_threads.h"
#include "infra/set_thread_affinity.h"
#include "kv/provider.h"
#include "live/session.h"
#include "run/coverage_stats.h"
#include "run/master_graph.h"
#include "tracer/crash_handler.h"
#include "tracer/runtime_debug.h"
#include "tracer/trace_context.h"
#include "tracer/tracer.h"
#include "live/lang_session.h"
#include "live/load_plan.h"
#include "live/session_config.h"
#include "run/master_config.h"
#include "api/db/ch_client.h"
#include "scheduler/job_report.h"
#include "pgraph/module_env.h"
#include "py_source/py_session.h"
#include "env/ci_meta.h"
#include "env/env_config.h"
#include "env/role_config.h"
#include "db/telemetry.h"

namespace vorn::run {

namespace {

constexpr std::string_view kMasterProcessLog = "vorn::master";

uint8_t result_row(pgraph::SpanResult r) { return static_cast<uint8_t>(r); }

cov_export::CovFormat export_format(CovExportFormat f) {
  switch (f) {
    case CovExportFormat::Cobertura: return cov_export::CovFormat::Xml;
    case CovExportFormat::CoveragePy: return cov_export::CovFormat::PyCoverage;
  }
  vorn::fatal("unknown coverage export format");
}

}  // namespace

CrashTermination::CrashTermination(std::shared_ptr<tracer::CrashHandler> handler) : handler_(std::move(handler)) {
  vorn::check(handler_ != nullptr, "termination check without a crash handler");
}

bool CrashTermination::check_is_terminated() const { return handler_->check_is_terminated(); }

std::optional<int> CrashTermination::received_signal() const { return tracer::CrashHandler::received_signal(); }

std::optional<std::string> CrashTermination::received_signal_name() const {
  auto name = tracer::CrashHandler::received_signal_name();
  return name ? std::optional<std::string>(std::string(*name)) : std::nullopt;
}

SessionMasterProcess::SessionMasterProcess(py_source::PySessionRef session,
                                           std::shared_ptr<tracer::CrashHandler> crash_handler,
                                           MasterProcessFacts facts)
    : session_(session), crash_handler_(crash_handler), crash_(std::move(crash_handler)), facts_(std::move(facts)) {}

SessionMasterProcess::~SessionMasterProcess() = default;

// ---- the Python session

void SessionMasterProcess::lock_session() { held_.push_back(session_.lock()); }

void SessionMasterProcess::unlock_session() {
  vorn::check(!held_.empty(), "unlock_session without lock_session");
  // Out of the vector before it lets go: the next owner pushes its own guard.
  py_source::PySessionLock::Guard last = std::move(held_.back());
  held_.pop_back();
}

py_source::PySession& SessionMasterProcess::locked() {
  vorn::check(!held_.empty(), "the Python session used without its lock");
  return *held_.back();
}

live::LangSession& SessionMasterProcess::lang() { return locked(); }

std::vector<pgraph::ModuleHash> SessionMasterProcess::module_hashes() {
  // The source modules the master's graph holds: an application's coverage bundle may leave
  // exactly these out. Sorted, so the reply does not depend on the map's order.
  const live::Session& live = *locked().live;
  std::vector<pgraph::ModuleHash> out;
  out.reserve(live.file_modules.size());
  for (const auto& [hash, module] : live.file_modules) out.push_back(hash);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.bytes < b.bytes; });
  return out;
}

scheduler::CoverageReport SessionMasterProcess::collect_coverage_totals() {
  return master_coverage_totals(locked(), facts_.project_dir);
}

void SessionMasterProcess::save_baseline() {
  live::Session& live = *locked().live;
  if (live.config == nullptr) throw vorn::Error("the session has no configuration to save the baseline with");
  live.save(live.config->role, facts_.job_id);
  if (!facts_.worktree_files || live.config->role.env.typ == env::EnvType::Offline) return;
  // The graph is saved; a missing record only makes later jobs count these files as changed.
  try {
    std::unique_ptr<kv::KvProvider> kv = kv::connect(live.config->role);
    save_worktree_files(*kv, facts_.job_id, *facts_.worktree_files);
  } catch (const std::exception&) {
    log::warn(kMasterProcessLog, "Cannot save the record of changed files: {}", error_chain(std::current_exception()));
  }
}

void SessionMasterProcess::log_graph_reports() { master_graph_reports(locked()); }

MasterProcess::ExportTotals SessionMasterProcess::export_coverage(const CovExportRequest& request) {
  py_source::PySession& s = locked();
  const cov_export::ExportTotals t = cov_export::export_coverage(
      s.live->pgraph.core, s.workspace(), facts_.project_dir, export_format(request.format), request.output);
  return {.files = t.files, .covered_lines = t.covered_lines, .coverable_lines = t.total_lines};
}

ReportBaselines SessionMasterProcess::report_baselines() {
  return facts_.report_baselines ? facts_.report_baselines() : ReportBaselines{};
}

std::optional<CoverageStatsReport> SessionMasterProcess::own_coverage_stats() {
  SessionGuard g(*this);
  if (CoverageStats* stats = coverage_stats_of(*locked().live)) return stats->create_report("master");
  return std::nullopt;
}

// ---- the tracer and the crash handler

void SessionMasterProcess::stop_tracer_threads() {
  // Only around a fork, which starts them again in this process: nothing is written now.
  tracer::Tracer::instance().stop_threads(false);
}

void SessionMasterProcess::start_tracer_threads() {
  // No console capture here: the master's console is pytest's terminal, written as plain
  // pytest writes it (its progress, colours only on a terminal); the vassal and the workers
  // capture theirs.
  tracer::Tracer::instance().start_threads();
}

void SessionMasterProcess::kick_watchdog(std::optional<std::chrono::nanoseconds> timeout) {
  tracer::Tracer::instance().sender().kick(timeout);
}

void SessionMasterProcess::log_all_backtraces() { tracer::log_all_backtraces(); }

std::vector<pid_t> SessionMasterProcess::thread_ids() {
  const std::vector<uint32_t> tids = infra::get_current_process_tids();
  return {tids.begin(), tids.end()};
}

void SessionMasterProcess::set_trace_result(pgraph::SpanResult result) { tracer::set_span_result(result_row(result)); }

void SessionMasterProcess::close_trace(pgraph::SpanResult result) {
  tracer::close_trace_context(result_row(result));
  tracer::Tracer::instance().stop_threads();
}

void SessionMasterProcess::reinstall_crash_handler() {
  // The vassal reads the termination flag and ends its run itself: the handler only records.
  tracer::CrashHandler::reinstall_after_fork(false, nullptr);
}

std::string SessionMasterProcess::pin_to_cpu0() {
  constexpr std::array<uint32_t, 1> kCpu0{0};
  try {
    infra::set_thread_affinity(kCpu0);
    return "ok";
  } catch (const vorn::Error& e) {
    return fmt::format("{:#}", e);
  }
}

// ---- the local vassal

std::shared_ptr<SessionVassalProcess> SessionMasterProcess::local_vassal() {
  std::lock_guard g(vassal_mu_);
  if (!vassal_) {
    // By value: in the forked child the vassal outlives this process object.
    SessionAccess access = [ref = session_](const std::function<void(live::Session&)>& fn) {
      auto guard = ref.lock();
      fn(guard->session());
    };
    VassalProcessFacts facts = facts_.vassal;
    // This master reads the collection, so it holds the other end of the collected stream.
    facts.workers_continue_stream = true;
    vassal_ = std::make_shared<SessionVassalProcess>(std::move(access), crash_handler_, std::move(facts));
  }
  return vassal_;
}

std::shared_ptr<VassalProcess> SessionMasterProcess::vassal_process() { return local_vassal(); }

SessionVassal::TypedSeams session_vassal_seams(std::shared_ptr<SessionVassalProcess> process) {
  SessionVassal::TypedSeams seams;
  seams.fill_collected = [process](SessionCollectedTestsMsg& msg) {
    CollectedGraph g = process->collected_graph();
    msg.pgraph = std::move(g.pgraph);
    msg.coverage_stats = std::move(g.stats);
  };
  seams.on_collect_errors = [process] { process->log_collection_stats(); };
  return seams;
}

SessionVassal::TypedSeams SessionMasterProcess::vassal_seams() {
  // The local vassal's end report is the master's own: it never logs one (`log_report`).
  return session_vassal_seams(local_vassal());
}

void SessionMasterProcess::exit_process(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace vorn::run
