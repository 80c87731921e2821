// The master session: the job's master process after the election. It loads the test scope
// and the baselines, starts this node's vassal (a forked child, or a thread in threaded
// mode), waits for its collection, then runs one engine thread that polls the scheduler and
// applies every hello, disconnect, result and message, merging coverage as it comes. At the
// end it saves the new baseline, prints the reports, announces the job finished, closes the
// vassals and returns pytest's exit status.
//
// What the master needs of its process and of the Python session (the session lock, the
// tracer, the crash handler, the vassal's process seam, the baseline save and the reports
// over the program graph) goes through `MasterProcess`, so the loop runs the same on the
// extension module's session and on the stand-ins of the tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/admin_config.h"
#include "db/job_status.h"
#include "env/ci_meta.h"
#include "env/project_config.h"
#include "hub/transport.h"
#include "live/load_plan.h"
#include "live/session_config.h"
#include "run/coverage_msg.h"
#include "run/coverage_stats.h"
#include "run/master_config.h"
#include "run/master_report.h"
#include "run/master_session.h"
#include "run/phase_timeline.h"
#include "run/session.h"
#include "run/vassal.h"
#include "scheduler/parallel.h"
#include "scheduler/sched_events.h"
#include "scheduler/sched_seams.h"
#include "scheduler/task.h"

namespace vorn::tracer {
class SpanRef;
}  // namespace vorn::tracer

namespace vorn::api {
class ChClientSync;
}
namespace vorn::live {
class CoverageSyncer;
struct CoverageReport;
class LangSession;
}
namespace vorn::pgraph {
struct ModuleHash;
}
namespace vorn::scheduler {
class Scheduler;
struct SessionReport;
}

namespace vorn::run {

class Notifier;
struct StartedFacts;
class TestScheduler;
class TestSelection;

// The records the session messages carry in a real run.
struct SessionTypes {
  using LoadPlan = live::LoadPlan;
  using RunConfig = live::RunConfig;
  using SessionReport = scheduler::SessionReport;
  using CoverageStatsReport = run::CoverageStatsReport;
};
using TestSession = BasicTestSession<SessionTypes>;
using PoisonedSession = BasicPoisonedSession<SessionTypes>;
using SessionVassal = Vassal<SessionTypes>;
using SessionCollectedTestsResult = BasicCollectedTestsResult<SessionTypes>;
using SessionCollectedTestsMsg = BasicCollectedTestsMsg<SessionTypes>;

// The master's timing and switches, read from the session settings once at construction.
struct MasterSettings {
  std::chrono::nanoseconds poll_interval = std::chrono::seconds(1);
  // Armed on the telemetry watchdog at every poll; cleared before a call returns to Python.
  std::chrono::nanoseconds watchdog = std::chrono::seconds(360);
  // How long wait_for_vassal waits for the own vassal's connection (the peer-link settings'
  // third duration).
  std::chrono::nanoseconds own_vassal_bound = std::chrono::seconds(300);
  // The drain of application coverage ends after this long without coverage.
  std::chrono::nanoseconds drain_window = std::chrono::seconds(10);
  // How long the local vassal (forked child or thread) waits for the master's hello reply.
  std::chrono::nanoseconds vassal_hello_limit = std::chrono::seconds(60);
  // How long the master, right after forking its vassal, serves the hub for the vassal's
  // hello before it goes on with its own start-up.
  std::chrono::nanoseconds own_vassal_hello_wait = std::chrono::seconds(2);
  OwnVassalTiming own_vassal;
  bool threaded = false;
  // The run settings' flag: extra threads after the fork are only logged at debug level.
  bool tolerate_extra_threads = true;
  bool worker_cpu_pinning = false;
  bool load_cpu_affinity = false;  // load pins its thread to CPU 0
  bool ignore_baseline = false;
  bool offline = false;
  // The post-merge branch patterns joined by ",": the master baseline's label.
  std::string master_label;
};

// What the master needs of its process and of the Python session. Operations marked "under
// the lock" are called only while `lock_session` is held.
class MasterProcess {
 public:
  virtual ~MasterProcess() = default;

  // ---- the Python session (reentrant lock)
  virtual void lock_session() = 0;
  virtual void unlock_session() = 0;
  // Under the lock.
  virtual live::LangSession& lang() = 0;
  // The handle given to `MasterHooks::handle_app_coverage` (not locked).
  virtual py_source::PySessionRef& session_ref() = 0;
  // Under the lock: the module hashes the session knows (application hello replies).
  virtual std::vector<pgraph::ModuleHash> module_hashes() = 0;
  // Under the lock: records the never-imported project files, logs "Coverage: {} files not
  // loaded" and gives the program graph's coverage totals.
  virtual live::CoverageReport collect_coverage_totals() = 0;
  // Under the lock: saves the program graph as the job's baseline. Throws vorn::Error.
  virtual void save_baseline() = 0;
  // Under the lock: the program report and the registry report.
  virtual void log_graph_reports() = 0;
  // Under the lock: exports the merged coverage; gives (files, covered lines, coverable
  // lines). Throws vorn::Error.
  struct ExportTotals {
    uint64_t files = 0, covered_lines = 0, coverable_lines = 0;
  };
  virtual ExportTotals export_coverage(const CovExportRequest& request) = 0;
  // The baselines the selection used, for the Test Run Report.
  virtual ReportBaselines report_baselines() = 0;
  // This process's coverage statistics labelled "master"; none when the switchboard keeps
  // none.
  virtual std::optional<CoverageStatsReport> own_coverage_stats() = 0;

  // ---- the tracer and the crash handler
  virtual void stop_tracer_threads() = 0;
  // Also restarts the pseudo-terminal logger.
  virtual void start_tracer_threads() = 0;
  // The main loop's deadlock deadline; none clears it.
  virtual void kick_watchdog(std::optional<std::chrono::nanoseconds> timeout) = 0;
  virtual void log_all_backtraces() = 0;
  // The kernel thread ids of this process.
  virtual std::vector<pid_t> thread_ids() = 0;
  virtual void set_trace_result(pgraph::SpanResult result) = 0;
  // Closes the trace context with `result` and stops the tracer threads (under the lock).
  virtual void close_trace(pgraph::SpanResult result) = 0;
  virtual const scheduler::TerminationCheck& crash() = 0;
  // In the forked child: the crash handler again.
  virtual void reinstall_crash_handler() = 0;
  // Pins the calling thread to CPU 0; the outcome text for the log.
  virtual std::string pin_to_cpu0() = 0;

  // ---- the local vassal
  virtual std::shared_ptr<VassalProcess> vassal_process() = 0;
  virtual SessionVassal::TypedSeams vassal_seams() = 0;
  [[noreturn]] virtual void exit_process(int status) = 0;
};

// Holds the Python session's lock for a scope.
class SessionGuard {
 public:
  explicit SessionGuard(MasterProcess& p) : p_(&p) { p_->lock_session(); }
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;
  ~SessionGuard() { p_->unlock_session(); }

 private:
  MasterProcess* p_;
};

// Everything a master session is assembled from (the bootstrap's bundle after the
// election, the test scheduler over the job's row, the notifier).
struct MasterParts {
  scheduler::ParallelSession published;
  std::string parallel_session_id;  // the announcement's key
  std::unique_ptr<TestScheduler> test_scheduler;
  std::unique_ptr<Notifier> notifier;
  std::shared_ptr<hub::ClientConnFactory> conn_factory;
  std::shared_ptr<SessionHooks> session_hooks;
  std::shared_ptr<IForker> forker;
  std::shared_ptr<MasterProcess> process;
  MasterSettings settings;
  LoadConfig load_config;
};

// The session-start banner's facts.
struct StartBanner {
  UtcTime now{};
  std::string job_ref;   // "j0307.12"
  std::string job_link;  // the job's web page
  std::string ci_label;  // the CI system, or "cli"
  uint64_t node_index = 0, node_count = 1, workers_per_node = 1;
  std::string branch, target_branch, commit;
  std::string version, project_dir, venv;
  bool threaded = false, capture_term = false, skip_redundant = false;
};
// The banner text, one block.
std::string start_banner(const StartBanner& b);

// What the master is built from right after the election.
struct MasterNewArgs {
  // Exclusively the master's while it settles the switches.
  std::shared_ptr<live::SessionConfig> config;
  db::JobStatus job;
  std::unique_ptr<hub::Hub> hub;  // the master's listening endpoint
  scheduler::ParallelConfig parallel;
  scheduler::SchedulerSettings scheduler_settings;
  std::shared_ptr<const scheduler::TerminationCheck> crash;
  scheduler::ParallelSession published;
  std::string parallel_session_id;
  env::CiMeta ci;
  env::ProjectConfig project;
  std::unique_ptr<TestSelection> selection;
  // The administrator switches' inputs; `read_admin_row` is given the database client.
  MasterConfigInput config_input;
  std::function<api::Config(const api::ChClientSync&)> read_admin_row;
  // Written with the job's short reference.
  std::shared_ptr<std::string> job_ref;
  std::shared_ptr<hub::ClientConnFactory> conn_factory;
  std::shared_ptr<SessionHooks> session_hooks;
  std::shared_ptr<IForker> forker;
  std::shared_ptr<MasterProcess> process;
  MasterSettings settings;
  // Banner texts the master does not hold.
  std::string project_dir, venv;
  bool capture_term = false;
};

class MasterSession final : public TestSession {
 public:
  using LoadPlan = live::LoadPlan;

  static std::unique_ptr<MasterSession> create(MasterParts parts);
  // The construction after the election: the job row inserted (not offline), the settled
  // switches, the test scheduler and the notifier, the banner. Throws vorn::Error ("connect
  // to DB during master startup", the insert's, the test scheduler's).
  static std::unique_ptr<MasterSession> create_new(MasterNewArgs args);
  MasterSession(const MasterSession&) = delete;
  MasterSession& operator=(const MasterSession&) = delete;
  ~MasterSession() override;

  // ---- the session operations
  SessionType type() const override { return SessionType::MasterSession; }
  // Throws vorn::Error after marking the job finished and its result ERROR.
  void load() override;
  // Fork mode: the child gets the local vassal, the parent the master. Threaded mode: the
  // vassal runs on a thread. Throws vorn::Error ("Cannot start vassal thread", the fork's,
  // start_master's); the master session is released then.
  std::unique_ptr<TestSession> finish_load(std::unique_ptr<TestSession> self) override;
  // The collection outcome of a node (process_collected_tasks).
  void finish_collect(SessionCollectedTestsResult result) override;
  LoadPlan get_load_plan() override;
  WorkerRange get_worker_range() override;
  void run() override;
  int32_t get_exit_status(std::unique_ptr<TestSession> self, std::optional<CovExportRequest> cov) override;
  void set_load_config(LoadConfig config) override { load_config_ = std::move(config); }

  // Waits until the own vassal connected and delivered its collection outcome: the worker
  // count, a failed collection's reports, the number of tests the vassal deselected, the
  // number of tests the run holds (in the test scope, run or skipped as unchanged), the
  // numbers of tests the vassal collected and of tests scheduled (each reported once), and the
  // job's page. Throws vorn::Error.
  struct Collected {
    uint64_t workers = 0;
    std::optional<std::vector<uint8_t>> failed_reports;
    uint64_t deselected = 0;
    uint64_t tests = 0;
    uint64_t collected = 0;
    uint64_t scheduled = 0;
    std::string job_url;
  };
  Collected wait_for_vassal();

  // ---- the event loop (callable on their own for tests)
  struct Polled {
    bool had_events = false;
    bool app_coverage = false;  // an application message carrying coverage was handled
  };
  // Throws vorn::Error (the scheduler's).
  // `no_wait`: take only the events already there.
  Polled poll_events(bool closing, bool draining, bool no_wait = false);
  // Never throws; a failing event is logged.
  bool process_events(std::vector<scheduler::SchedulerEvent>& events);
  // Throw vorn::Error.
  void process_task_finished(const hub::ClientKey& key, const scheduler::TaskFinishedMsg& msg, bool repeated,
                             scheduler::Task* task);
  void process_worker_message(const hub::ClientKey& key, std::span<const uint8_t> bytes);
  void process_collected_tasks(SessionCollectedTestsResult result);
  bool process_app_msg(const hub::ClientKey& key, std::span<const uint8_t> bytes);
  void process_coverage_msg(const hub::ClientKey& key, const CoverageMsg& msg);
  // Hello reply bytes for an accepted client.
  std::vector<uint8_t> hello_reply(const hub::ClientKey& key, std::span<const uint8_t> data, bool closing,
                                   bool draining);
  // The finishing phase of run (after the scheduler span).
  void finish_run();
  void log_report();
  // One warning for a run that lost the services: what was not stored.
  void say_services_lost() const;

  // ---- state, for the plugin's wrappers and tests
  TestScheduler& test_scheduler() { return *test_scheduler_; }
  scheduler::Scheduler& scheduler();
  const VassalLinks& vassal_links() const { return vassal_links_; }
  std::optional<bool> collect_succeeded() const { return collect_succeeded_; }
  std::optional<pid_t> local_vassal_pid() const { return local_vassal_pid_; }
  const CoverageStatsById& coverage_stats() const { return coverage_stats_; }
  bool has_syncer(const hub::ClientKey& key) const { return syncers_.contains(key); }
  size_t app_syncer_count() const;
  const MasterSettings& settings() const { return settings_; }
  const LoadConfig& load_config() const { return load_config_; }
  Notifier* notifier() { return notifier_.get(); }
  const PhaseTimeline& timeline() const { return timeline_; }
  // What finish_load gets from start_master; for driving the loop without a vassal.
  void set_hooks(std::shared_ptr<MasterHooks> hooks) { hooks_ = std::move(hooks); }

 private:
  explicit MasterSession(MasterParts parts);

  // Loads the baselines and selects: in `load` for a vassal thread, in the parent right after
  // the fork for a forked one. Throws vorn::Error as `load` does.
  void select_tests();
  // Runs a step of the load; on vorn::Error marks the job finished and its result ERROR,
  // ends `span` and the trace, and rethrows.
  void guard_load(const std::function<void()>& step, tracer::SpanRef* span = nullptr);
  std::unique_ptr<TestSession> finish_load_fork(std::unique_ptr<TestSession> self);
  std::unique_ptr<TestSession> finish_load_threaded(std::unique_ptr<TestSession> self);
  void check_threads_after_fork();
  // The own node's workers its vassal does not fork for `tests` collected tests leave the plan.
  void drop_unforked_workers(uint64_t tests);
  // Serves the hub until the own vassal's hello is answered, for at most
  // `own_vassal_hello_wait`.
  void answer_own_vassal_hello();
  void process_event(scheduler::SchedulerEvent& event, bool& app_coverage);
  bool process_vassal_message(uint64_t vassal, std::span<const uint8_t> bytes);
  void sync_baseline(const hub::ClientKey& key, std::span<const uint8_t> graph);
  void sync_delta(const hub::ClientKey& key, std::span<const uint8_t> delta, std::span<const uint64_t> snapshot);
  // A worker forked from the own vassal after its collection: its syncer goes on from the
  // collection's. False (the syncer dropped) when that cannot be.
  bool continue_vassal_stream(const hub::ClientKey& key, std::span<const uint64_t> base);
  void drop_syncer(const hub::ClientKey& key);
  void end_app_syncer(const hub::ClientKey& key);
  void handle_redundant();
  StartedFacts started_facts();
  void send_worker_affinity(uint64_t worker, bool log_failure);
  void close_apps_and_drain();
  // Every test the run did not finish, handed to the plugin as an error naming `why`.
  void report_unfinished(std::string_view why);
  // In the forked child: lets go of everything without a shutdown, a close frame or a write.
  void forget();

  scheduler::ParallelSession published_;
  std::string parallel_session_id_;
  LoadConfig load_config_;
  std::unique_ptr<TestScheduler> test_scheduler_;
  std::unique_ptr<Notifier> notifier_;
  std::optional<std::vector<uint8_t>> failed_collect_reports_;
  std::optional<pid_t> local_vassal_pid_;
  std::shared_ptr<hub::ClientConnFactory> conn_factory_;
  std::shared_ptr<SessionHooks> session_hooks_;
  std::shared_ptr<IForker> forker_;
  std::shared_ptr<MasterProcess> process_;
  VassalLinks vassal_links_;
  std::unordered_map<hub::ClientKey, std::unique_ptr<live::CoverageSyncer>> syncers_;
  // The own vassal's collection, decoded: the workers it forks go on from it (none in
  // threaded mode).
  std::shared_ptr<live::CoverageSyncer> vassal_stream_;
  CoverageStatsById coverage_stats_;
  std::shared_ptr<MasterHooks> hooks_;
  bool pin_workers_ = false;
  // The plugin asked to end the run (-x/--maxfail reached, a test's KeyboardInterrupt).
  bool stop_requested_ = false;
  bool baseline_lost_ = false;  // the baseline's save failed
  std::optional<bool> collect_succeeded_;
  uint64_t deselected_ = 0;  // by the own vassal's collection (-k, -m, --deselect, --lf)
  uint64_t collected_ = 0;   // by the own vassal, those deselected not counted
  uint64_t scheduled_ = 0;   // tests staged once collection was scheduled
  MasterSettings settings_;
  bool forgotten_ = false;
  // Counted from the process's start; logged at debug level when the job ends.
  PhaseTimeline timeline_;
};

}  // namespace vorn::run
