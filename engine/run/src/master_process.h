// The master's process as the engine runs it: the Python session behind its reentrant lock
// (the language session, the module hashes its graph holds, the coverage totals, the
// baseline save, the coverage export, the graph reports, the master's coverage statistics),
// the process's tracer (threads around the fork, the deadlock watchdog, the trace context,
// all threads' backtraces), its crash handler (the termination check, reinstalled in the
// forked child) and the local vassal's `SessionVassalProcess`.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "py_source/py_session_types.h"
#include "run/changed_files.h"
#include "run/master.h"
#include "run/vassal_process.h"

namespace vorn::tracer {
class CrashHandler;
}

namespace vorn::run {

// What the master's process knows beside the Python session.
struct MasterProcessFacts {
  // Never-imported files are looked for below it; exported file names are relative to it.
  std::filesystem::path project_dir;
  Uuid job_id;  // the baseline is saved under it
  VassalProcessFacts vassal;
  // The baselines the selection loaded, for the Test Run Report; none gives an empty pair.
  std::function<ReportBaselines()> report_baselines;
  // The files that differed from the job's commit when it started, saved with the baseline.
  std::optional<WorktreeFiles> worktree_files;
};

// The crash handler as the scheduler reads it.
class CrashTermination final : public scheduler::TerminationCheck {
 public:
  explicit CrashTermination(std::shared_ptr<tracer::CrashHandler> handler);
  bool check_is_terminated() const override;
  std::optional<int> received_signal() const override;
  std::optional<std::string> received_signal_name() const override;

 private:
  std::shared_ptr<tracer::CrashHandler> handler_;
};

// The typed seams of a vassal over the session's process: its collection's graph and
// statistics, the statistics of a failed collection.
SessionVassal::TypedSeams session_vassal_seams(std::shared_ptr<SessionVassalProcess> process);

class SessionMasterProcess final : public MasterProcess {
 public:
  // `session` must stay valid as long as this process (the extension module's session).
  SessionMasterProcess(py_source::PySessionRef session, std::shared_ptr<tracer::CrashHandler> crash_handler,
                       MasterProcessFacts facts);
  ~SessionMasterProcess() override;

  void lock_session() override;
  void unlock_session() override;
  live::LangSession& lang() override;
  py_source::PySessionRef& session_ref() override { return session_; }
  std::vector<pgraph::ModuleHash> module_hashes() override;
  live::CoverageReport collect_coverage_totals() override;
  void save_baseline() override;
  void log_graph_reports() override;
  ExportTotals export_coverage(const CovExportRequest& request) override;
  ReportBaselines report_baselines() override;
  std::optional<CoverageStatsReport> own_coverage_stats() override;

  void stop_tracer_threads() override;
  void start_tracer_threads() override;
  void kick_watchdog(std::optional<std::chrono::nanoseconds> timeout) override;
  void log_all_backtraces() override;
  std::vector<pid_t> thread_ids() override;
  void set_trace_result(pgraph::SpanResult result) override;
  void close_trace(pgraph::SpanResult result) override;
  const scheduler::TerminationCheck& crash() override { return crash_; }
  void reinstall_crash_handler() override;
  std::string pin_to_cpu0() override;

  std::shared_ptr<VassalProcess> vassal_process() override;
  SessionVassal::TypedSeams vassal_seams() override;
  // Flushes the C streams and ends the process without the interpreter's exit handlers.
  [[noreturn]] void exit_process(int status) override;

  // The lock's depth held through lock_session, for tests.
  size_t held_for_test() const { return held_.size(); }

 private:
  py_source::PySession& locked();
  std::shared_ptr<SessionVassalProcess> local_vassal();

  py_source::PySessionRef session_;
  std::shared_ptr<tracer::CrashHandler> crash_handler_;
  CrashTermination crash_;
  MasterProcessFacts facts_;
  // The guards of lock_session, innermost last; only the lock's owner touches them.
  std::vector<py_source::PySessionLock::Guard> held_;
  std::mutex vassal_mu_;
  std::shared_ptr<SessionVassalProcess> vassal_;
};

}  // namespace vorn::run
