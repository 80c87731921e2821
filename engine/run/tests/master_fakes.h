// The master's process as tests see it: the Python session's lock over a language session
// of the live tests, the calls noted, the watchdog's last deadline, a settable crash state.
#pragma once

#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "graph_fixture.h"
#include "py_source/py_session.h"
#include "log_capture.h"
#include "run/master.h"
#include "test_scheduler_fixture.h"
#include "tracer/logger.h"
#include "live/lang_session.h"
#include "live/load_plan.h"
#include "live/session_config.h"
#include "run/master_config.h"
#include "run/test_registry.h"
#include "scheduler/scheduler.h"
#include "api/db/ch_client.h"
#include "run/notifier.h"
#include "run/test_scheduler.h"
#include "scheduler/session_report.h"
#include "scheduler/job_report.h"
#include "pgraph/module_env.h"
#include "env/ci_meta.h"
#include "env/env_config.h"
#include "db/telemetry.h"

namespace vorn::run::testing {

// Lets tests drive a MasterSession without the real engine process. The session calls the fake
// through the MasterProcess interface; the fake notes some of those calls by name, answers others
// with empty results, and hands out members that a test sets beforehand, such as the crash signal,
// the vassal and its seams. one_node_master wires such a process, a hub and a forker into a
// session, moving the scheduler's parts into TestScheduler first and the finished scheduler into
// the session after. MasterLogs captures what the run logs.
struct FakeCrash final : scheduler::TerminationCheck {
  bool check_is_terminated() const override { return signal.has_value(); }
  std::optional<int> received_signal() const override { return signal; }
  std::optional<std::string> received_signal_name() const override { return name; }
  std::optional<int> signal;
  std::optional<std::string> name;
};

template <class Lang>
class BasicFakeProcess final : public MasterProcess {
 public:
  // The mutex is recursive, so one thread may lock the session again while holding it. Each lock
  // needs its own unlock, on the same thread.
  void lock_session() override { mu_.lock(); }
  void unlock_session() override { mu_.unlock(); }
  live::LangSession& lang() override { return lang_; }
  py_source::PySessionRef& session_ref() override { return ref_; }
  std::vector<pgraph::ModuleHash> module_hashes() override { return {}; }
  scheduler::CoverageReport collect_coverage_totals() override {
    note("coverage_totals");
    return {};
  }
  void save_baseline() override { note("save_baseline"); }
  void log_graph_reports() override { note("graph_reports"); }
  ExportTotals export_coverage(const CovExportRequest&) override {
    note("export");
    return {};
  }
  ReportBaselines report_baselines() override { return {}; }
  std::optional<CoverageStatsReport> own_coverage_stats() override { return std::nullopt; }
  void stop_tracer_threads() override { note("stop_tracer_threads"); }
  void start_tracer_threads() override { note("start_tracer_threads"); }
  // An empty deadline is stored like any other and still counts as a kick. watchdog() therefore
  // returns nullopt both before the first kick and after an empty one; kicks tells the two apart.
  void kick_watchdog(std::optional<std::chrono::nanoseconds> t) override {
    std::lock_guard g(kick_mu_);
    last_kick = t;
    ++kicks;
  }
  void log_all_backtraces() override {}
  std::vector<pid_t> thread_ids() override { return threads; }
  void set_trace_result(pgraph::SpanResult) override {}
  // The result is noted as its enumerator's number, so expected strings must use the number and
  // not the name.
  void close_trace(pgraph::SpanResult r) override { note(fmt::format("close_trace {}", static_cast<int>(r))); }
  const scheduler::TerminationCheck& crash() override { return crash_; }
  void reinstall_crash_handler() override {}
  std::string pin_to_cpu0() override { return "ok"; }
  std::shared_ptr<VassalProcess> vassal_process() override { return vassal; }
  SessionVassal::TypedSeams vassal_seams() override { return seams; }
  // Ends the process at once, without running destructors or atexit handlers or flushing stdio
  // buffers, so a forked child does not run the test program's own cleanup.
  [[noreturn]] void exit_process(int status) override { ::_exit(status); }

  // Appends without a lock, so calls must not be read while another thread may still be noting.
  void note(std::string c) { calls.push_back(std::move(c)); }
  std::optional<std::chrono::nanoseconds> watchdog() {
    std::lock_guard g(kick_mu_);
    return last_kick;
  }

  std::vector<std::string> calls;
  FakeCrash crash_;
  std::shared_ptr<VassalProcess> vassal;
  SessionVassal::TypedSeams seams;
  std::vector<pid_t> threads{1};
  int kicks = 0;

 private:
  std::recursive_mutex mu_;
  std::mutex kick_mu_;
  std::optional<std::chrono::nanoseconds> last_kick;
  Lang lang_;
  // Built from nullptr: session_ref() gives out a reference with no Python session behind it.
  py_source::PySessionRef ref_{nullptr};
};

using FakeProcess = BasicFakeProcess<live::testing::TestLang>;

// The master of a one-node job with `workers` workers over `hub` (a real one: the real clock),
// offline, on the scheduler tests' fake selection.
inline std::unique_ptr<MasterSession> one_node_master(std::unique_ptr<hub::Hub> hub, uint64_t workers,
                                                      std::shared_ptr<hub::ClientConnFactory> factory,
                                                      std::shared_ptr<IForker> forker,
                                                      std::shared_ptr<SessionHooks> hooks,
                                                      std::shared_ptr<MasterProcess> proc, MasterSettings settings) {
  auto cfg = std::make_shared<live::SessionConfig>();
  cfg->role = scheduler::testing::offline_db();
  TestSchedulerArgs a;
  a.scheduler.parallel.node_count = 1;
  a.scheduler.parallel.workers_per_node = workers;
  // Cores follow the worker count: two workers give two per node and two cores, whatever machine
  // runs the test.
  a.scheduler.parallel.num_cores = workers;
  a.scheduler.hub = std::move(hub);
  a.scheduler.db = scheduler::testing::offline_db();
  a.scheduler.env.web_addr = "http://web.example/";
  a.config = cfg;
  a.project = env::ProjectConfig::create("");
  a.selection = std::make_unique<FakeSelection>();
  MasterParts parts;
  // The scheduler takes over the arguments, including the hub, so they must be complete before
  // this line and not be used after it.
  parts.test_scheduler = TestScheduler::create(std::move(a));
  parts.conn_factory = std::move(factory);
  parts.forker = std::move(forker);
  parts.session_hooks = std::move(hooks);
  parts.process = std::move(proc);
  parts.settings = settings;
  return MasterSession::create(std::move(parts));
}

// The tracer installs its log sink on first use (a span, the coverage switchboard); a
// capture made before that would lose every line after it, so the sink goes in first.
struct TracerSinkFirst {
  TracerSinkFirst() { tracer::Logger::global_init(); }
};
// Bases are built left to right, so the order here is what puts the tracer's sink in before the
// capture replaces it. On destruction the capture goes first and restores that sink.
struct MasterLogs : TracerSinkFirst, LogCapture {};

}  // namespace vorn::run::testing
