// The pytest process's session class and what it shares with the engine: the option table of
// its construction, the engine-session mutex, the poisoned placeholder, the collected-item
// conversion of finish_collect, the engine callbacks into the plugin's hook objects, the
// PytestItem class, and the forker (os.fork and threading.Thread) with its ThreadFunc class.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/telemetry.h"
#include "env/role_config.h"
#include "env/workspace.h"
#include "j4/bind/gil.h"
#include "j4/bind/internal_error.h"
#include "j4/bind/ref.h"
#include "run/coverage_stats.h"
#include "run/session.h"
#include "run/vassal_protocol.h"
#include "scheduler/proto.h"

namespace vorn::j4 {

// ---- the live session as the callbacks and the forker see it ----

// What the engine callbacks and the forker need of the process's live Python session: opening
// a span row as a live span (a SpanJ4) and finishing one. The live session implements it.
// Called with the interpreter lock held.
class LiveSpans {
 public:
  virtual ~LiveSpans() = default;
  virtual OwnedRef start_span_impl(db::Span row, std::optional<std::string> slug) = 0;
  // The finished row; `error` (when given) is recorded on the span before it finishes.
  virtual std::optional<db::Span> finish_span_impl(PyObject* span, uint8_t result, std::optional<db::StrMap> attribs,
                                                   std::optional<std::string> error) = 0;
};

// The live-session slot of the hooks and the forker: empty while the engine session is built,
// set once at the end of construction (and replaced by nothing else). Reading an empty slot is
// the internal error "live session not set".
class LiveSlot {
 public:
  void set(LiveSpans* live) { live_.store(live, std::memory_order_release); }
  LiveSpans* get() const { return live_.load(std::memory_order_acquire); }
  LiveSpans& require() const;

 private:
  std::atomic<LiveSpans*> live_{nullptr};
};

constexpr uint8_t kSpanResultInternalError = 9;
constexpr uint8_t kSpanResultNone = 255;

// ---- construction options ----

// The coverage export of the command line: the file and the format byte (0 coverage.py data
// file, 1 Cobertura XML).
struct CovExport {
  std::filesystem::path file;
  uint8_t format = 0;
};

// What construction reads before the role configuration (trace, debug, offline, tunnel).
struct EarlyOptions {
  std::optional<uint8_t> console_level;  // 5 with vorn_trace, 10 with vorn_debug
  bool offline = false;
  bool web_tunnel = false;
};

// The remaining options, read in their fixed order.
struct SessionOptions {
  bool web_tunnel = false;
  bool canary = false;
  std::optional<std::string> profile;  // None and "": the CI metadata's profile
  std::optional<bool> capture;         // None: off when the console level is below 11
  bool discover_deps = false;
  std::optional<std::string> apply_discovery;
  bool keep_modules = false;
  bool disable_sensors = false;
  bool threaded_workers = false;
  std::optional<uint64_t> workers;  // explicit count per node; 1 with threaded workers
  bool no_baseline = false;
  bool stealing = false;
  std::vector<std::string> baseline;
  bool rerun_unhealthy = false;
  uint64_t max_worker_mem_mb = 0;
  bool coverage_stats = true;
  std::optional<bool> skip_redundant;
  std::optional<bool> incremental_line_coverage;
  std::optional<CovExport> cov_export;
};

// Both throw PyErrAlreadySet with the attribute's or the conversion's Python error, or (cov
// export) a RuntimeError.
EarlyOptions read_early_options(PyObject* ns);
SessionOptions read_session_options(PyObject* ns);

// The collection arguments against the pytest root: raises (PyErrAlreadySet) VornUserError
// "Collection args outside the pytest root …" when an existing argument lies outside it.
// `early_config` is read for `inipath` only then.
void check_collection_args(PyObject* early_config, PyObject* file_or_dir, const std::filesystem::path& root);

// The collector's role configuration. Not offline, without VORN_URL and in the local (or no)
// environment the local daemon is made to run first: on a fresh machine it writes the
// environment file the load reads. A daemon failure is VornUserError (its top-level text).
env::RoleConfig load_collector_role(bool offline, bool web_tunnel);
// The collector role as it is (no daemon started); failures are OSError (PyErrAlreadySet).
env::RoleConfig load_collector_role_config(bool offline);
// The collector role of a process whose services are another machine's; when they cannot be
// used (no client identity here, the env description out of reach) the offline role instead,
// said in one console line unless `quiet`.
env::RoleConfig load_remote_role_or_offline(bool quiet);

// Construction's first steps: the tracer exists, the namespace and the pytest root are read,
// the early options, the collector's role (the daemon started when needed) and the check of
// the collection arguments. Throws PyErrAlreadySet with the error of the failing step.
struct ConstructionStart {
  OwnedRef ns;  // early_config.known_args_namespace
  std::filesystem::path root;
  EarlyOptions early;
  env::RoleConfig role;
};
ConstructionStart start_construction(PyObject* early_config);

// The coverage statistics report of the collection ("test collection"), when the process has
// statistics installed.
std::optional<run::CoverageStatsReport> collection_stats_report();

// ---- the engine-session mutex ----

// The non-reentrant mutex around the engine session. Every method of the session class takes
// it through `lock`: a contended try-lock on a thread holding the interpreter lock gives that
// lock up while it waits (the engine holds the mutex during run while its hooks wait for the
// interpreter lock); the thread already holding it (an engine callback calling back into the
// session) gets RuntimeError "TestSessionJ4 method called from an engine callback".
class EngineSessionMutex {
 public:
  class Guard {
   public:
    explicit Guard(EngineSessionMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_ != nullptr) m_->unlock();
    }

   private:
    EngineSessionMutex* m_;
  };

  // Needs the interpreter lock, which it gives up only while waiting on a contended mutex.
  Guard lock();
  // Without the interpreter lock: blocks; the owner check raised already.
  Guard lock_released();
  // Raises the RuntimeError when the calling thread holds the mutex. Interpreter lock held.
  void check_not_owner() const;

 private:
  void take_ownership();
  void unlock();

  std::mutex mu_;
  // The holder as the address of a thread-local: a forked child's only thread is the one that
  // forked, which keeps its thread-locals but not its thread id.
  std::atomic<const void*> owner_{nullptr};
};

// ---- the poisoned placeholder ----

// Stands in the slot while the session is taken out for finish_load, and for good after a
// failed finish_load and after get_exit_status: every operation raises the internal error
// "session poisoned" (into Python, not an abort).
template <class Types>
class PoisonedSession final : public run::BasicTestSession<Types> {
  using Base = run::BasicTestSession<Types>;

 public:
  run::SessionType type() const override { return run::SessionType::Poisoned; }
  void load() override { poisoned(); }
  std::unique_ptr<Base> finish_load(std::unique_ptr<Base>) override { poisoned(); }
  void finish_collect(typename Base::CollectedTestsResult) override { poisoned(); }
  typename Base::LoadPlan get_load_plan() override { poisoned(); }
  run::WorkerRange get_worker_range() override { poisoned(); }
  void run() override { poisoned(); }
  int32_t get_exit_status(std::unique_ptr<Base>, std::optional<run::CovExportRequest>) override { poisoned(); }
  void set_load_config(run::LoadConfig) override { poisoned(); }

 private:
  [[noreturn]] static void poisoned() { throw InternalError("session poisoned"); }
};

// The engine-session slot of the session class: the mutex, the session, and the three ways
// a method uses it (in place, taken out by finish_load, destroyed by get_exit_status).
template <class Types>
class EngineSessionSlot {
 public:
  using Session = run::BasicTestSession<Types>;

  explicit EngineSessionSlot(std::unique_ptr<Session> session) : session_(std::move(session)) {}

  // Calls fn(session) under the mutex. With `release_gil` the interpreter lock is given up
  // before the mutex is taken and taken back after it is released; fn then must not touch
  // Python. Needs the interpreter lock on entry.
  template <class F>
  auto in_place(bool release_gil, F&& fn) -> decltype(fn(std::declval<Session&>())) {
    if (release_gil) {
      mutex_.check_not_owner();
      GilRelease release;
      EngineSessionMutex::Guard g = mutex_.lock_released();
      return fn(*session_);
    }
    EngineSessionMutex::Guard g = mutex_.lock();
    return fn(*session_);
  }

  // finish_load: the session is out (a PoisonedSession in its place) during the call; its
  // result replaces the placeholder, a failure leaves the placeholder for good.
  template <class F>
  void take_out(F&& fn) {
    EngineSessionMutex::Guard g = mutex_.lock();
    std::unique_ptr<Session> taken = std::exchange(session_, std::make_unique<PoisonedSession<Types>>());
    session_ = fn(std::move(taken));
  }

  // get_exit_status: the session is consumed; a PoisonedSession stays.
  template <class F>
  auto consume(F&& fn) {
    EngineSessionMutex::Guard g = mutex_.lock();
    std::unique_ptr<Session> taken = std::exchange(session_, std::make_unique<PoisonedSession<Types>>());
    return fn(std::move(taken));
  }

  run::SessionType type() {
    EngineSessionMutex::Guard g = mutex_.lock();
    return session_->type();
  }

 private:
  EngineSessionMutex mutex_;
  std::unique_ptr<Session> session_;
};

// ---- finish_collect ----

// One test info of finish_collect (a pair: the pytest item, its fixture dict) as the
// engine's record, by the marker rules. Throws PyErrAlreadySet with the first Python error.
run::CollectedTest collected_test_from_info(PyObject* info);

// The case finish_collect's arguments make: success (test_infos without errors), failure
// (errors without test_infos); otherwise logs "finish_collect without ambiguous results" and
// raises RuntimeError "finish_collect requires either test_infos or error".
enum class CollectCase { Success, Failure };
CollectCase decide_collect_case(bool has_test_infos, bool has_errors);

// The success record of the collection from the Python arguments.
template <class Types>
run::BasicCollectedTestsResult<Types> collected_tests_result(PyObject* test_infos, std::vector<std::string> deselected,
                                                             std::optional<typename Types::CoverageStatsReport> stats) {
  run::BasicCollectedTestsMsg<Types> msg;
  msg.coverage_stats = std::move(stats);
  OwnedRef it = OwnedRef::steal(check_py(PyObject_GetIter(test_infos)));
  while (OwnedRef info = OwnedRef::steal(PyIter_Next(it.get()))) msg.tests.push_back(collected_test_from_info(info.get()));
  if (PyErr_Occurred()) throw PyErrAlreadySet();
  msg.deselected = std::move(deselected);
  return {std::move(msg)};
}

// set_load_config's settings: each of `autoload_paths` (a sequence of paths, not a str) as a
// logical path of the workspace. A path that is not absolute or lies under no root of the
// workspace is the internal error "resolve_path requires an absolute path: {}".
run::LoadConfig load_config_from(PyObject* autoload_paths, const env::Workspace& workspace, std::string profile,
                                 bool incremental_line_coverage);
// The same in two steps: the Python conversion (PyErrAlreadySet), then the resolution, which
// touches no Python object (the caller may hold the engine Python session's lock).
std::vector<std::filesystem::path> autoload_path_list(PyObject* autoload_paths);
run::LoadConfig load_config_for(const std::vector<std::filesystem::path>& paths, const env::Workspace& workspace,
                                std::string profile, bool incremental_line_coverage);

// ---- the lifecycle over the engine session ----

// Stops the process-wide log collector (get_exit_status).
void stop_log_collector();

// bytes, or any other sequence of integers 0 to 255 but a str. Throws PyErrAlreadySet
// (TypeError, OverflowError).
std::vector<uint8_t> byte_sequence(PyObject* obj);
// A str; a sequence of str but a str itself. Throw PyErrAlreadySet (TypeError).
std::string py_text(PyObject* obj);
std::vector<std::string> text_sequence(PyObject* obj);

// The finish_collect arguments, converted: the lists of text and the report bytes (None and
// absent alike), test_infos kept as the Python object.
struct FinishCollectArgs {
  PyObject* test_infos = nullptr;  // borrowed; null for None or absent
  std::optional<std::vector<std::string>> deselected;
  std::optional<std::vector<std::string>> errors;
  std::optional<std::vector<uint8_t>> collect_reports;
};
// Throws PyErrAlreadySet with the argument error naming the parameter.
FinishCollectArgs convert_finish_collect_args(PyObject* test_infos, PyObject* deselected, PyObject* errors,
                                              PyObject* collect_reports);

// What the session class does with its engine session, apart from construction and the
// Python type: the slot, the role flag and the engine calls of the lifecycle methods. The
// role flag follows the session in the slot (the forked local vassal reads false after
// finish_load) and keeps its last value once the slot is poisoned.
template <class Types>
class TestSessionCore {
 public:
  using Session = run::BasicTestSession<Types>;
  using StatsReport = typename Types::CoverageStatsReport;

  TestSessionCore(std::unique_ptr<Session> session, std::optional<CovExport> cov_export,
                  std::function<std::optional<StatsReport>()> collection_stats)
      : is_master_node_(session->type() == run::SessionType::MasterSession),
        slot_(std::move(session)),
        cov_export_(std::move(cov_export)),
        collection_stats_(std::move(collection_stats)) {}

  bool is_master_node() const { return is_master_node_.load(std::memory_order_acquire); }

  void load() {
    slot_.in_place(false, [](Session& s) { s.load(); });
  }

  void finish_load() {
    slot_.take_out([&](std::unique_ptr<Session> s) {
      Session* raw = s.get();
      std::unique_ptr<Session> next = raw->finish_load(std::move(s));
      if (!next) throw InternalError("finish_load returned no session");
      is_master_node_.store(next->type() == run::SessionType::MasterSession, std::memory_order_release);
      return next;
    });
  }

  void finish_collect(const FinishCollectArgs& args) {
    CollectCase c = decide_collect_case(args.test_infos != nullptr, args.errors.has_value());
    run::BasicCollectedTestsResult<Types> result;
    if (c == CollectCase::Success) {
      result = collected_tests_result<Types>(args.test_infos, args.deselected.value_or(std::vector<std::string>{}),
                                             collection_stats_ ? collection_stats_() : std::nullopt);
      if (args.collect_reports && result.ok()) std::get<0>(result.value).collect_reports = *args.collect_reports;
    } else {
      result.value = run::CollectErrors{*args.errors, args.collect_reports.value_or(std::vector<uint8_t>{})};
    }
    slot_.in_place(false, [&](Session& s) { s.finish_collect(std::move(result)); });
  }

  void set_load_config(run::LoadConfig config) {
    slot_.in_place(false, [&](Session& s) { s.set_load_config(std::move(config)); });
  }

  void run() {
    slot_.in_place(true, [](Session& s) { s.run(); });
  }

  typename Types::LoadPlan get_load_plan() {
    return slot_.in_place(true, [](Session& s) { return s.get_load_plan(); });
  }

  std::vector<uint64_t> get_worker_nums() {
    run::WorkerRange r = slot_.in_place(true, [](Session& s) { return s.get_worker_range(); });
    std::vector<uint64_t> nums;
    for (uint64_t n = r.first; n < r.end; ++n) nums.push_back(n);
    return nums;
  }

  // Stops the log collector, ends the engine session (a PoisonedSession stays), then lets
  // the caller release the live session's Python references.
  int32_t get_exit_status(const std::function<void()>& release_python_refs) {
    stop_log_collector();
    std::optional<run::CovExportRequest> cov;
    if (cov_export_) {
      cov = run::CovExportRequest{cov_export_->file, cov_export_->format == 1 ? run::CovExportFormat::Cobertura
                                                                              : run::CovExportFormat::CoveragePy};
    }
    int32_t status = slot_.consume([&](std::unique_ptr<Session> s) {
      Session* raw = s.get();
      return raw->get_exit_status(std::move(s), std::move(cov));
    });
    if (release_python_refs) release_python_refs();
    return status;
  }

  EngineSessionSlot<Types>& slot() { return slot_; }

 private:
  std::atomic<bool> is_master_node_;
  EngineSessionSlot<Types> slot_;
  std::optional<CovExport> cov_export_;
  std::function<std::optional<StatsReport>()> collection_stats_;
};

// ---- engine callbacks ----

// A new PytestItem from the task (name, max_attempts, attempt, reasons).
OwnedRef new_pytest_item(const scheduler::WorkerTask& task);
PyTypeObject* pytest_item_type();

class J4MasterHooks final : public run::MasterHooks {
 public:
  explicit J4MasterHooks(OwnedRef master_item_finished) : master_item_finished_(std::move(master_item_finished)) {}
  void handle_app_coverage(py_source::PySessionRef&) override {}
  bool handle_finished(const run::FinishedTest& test) override;

 private:
  OwnedRef master_item_finished_;
};

// fork and run_in_thread of the module, shared by ForkerJ4 and the worker hooks.
int32_t fork_j4(const LiveSlot& slot, std::string child_slug, std::optional<std::string> slot_name, std::string kind,
                std::optional<db::RestartEvent> restart, std::optional<db::Span> span, bool reinstrument);
// The same, handing the child's opened span (a SpanJ4) back to the child instead of
// releasing it: the first of the pair is the pid (0 in the child).
std::pair<int32_t, OwnedRef> fork_process_j4(const LiveSlot& slot, std::string child_slug,
                                             std::optional<std::string> slot_name, std::string kind,
                                             std::optional<db::RestartEvent> restart, std::optional<db::Span> span,
                                             bool reinstrument);
void run_in_thread_j4(std::string name, std::function<void()> fn);

// The IForker operations of the module over a live-session slot, for ForkerJ4 and the worker
// hooks.
template <class Base>
class ForksThroughPython : public Base {
 public:
  int32_t fork(std::string child_slug, std::optional<std::string> slot, std::string kind,
               std::optional<db::RestartEvent> restart, std::optional<db::Span> span, bool reinstrument) override {
    return fork_j4(slot_, std::move(child_slug), std::move(slot), std::move(kind), std::move(restart), std::move(span),
                   reinstrument);
  }
  void run_in_thread(std::string name, std::function<void()> fn) override {
    run_in_thread_j4(std::move(name), std::move(fn));
  }
  LiveSlot& slot() { return slot_; }

 protected:
  LiveSlot slot_;
};

class J4WorkerHooks final : public ForksThroughPython<run::WorkerHooks> {
 public:
  struct Callables {
    OwnedRef init_worker, close_worker, start_worker_task, run_worker_task, finish_worker_batch;
  };
  J4WorkerHooks(Callables callables, const LiveSlot& slot) : c_(std::move(callables)) { slot_.set(slot.get()); }

  void seed_isolated_paths(uint64_t worker) override;
  void init_worker(uint64_t worker, bool respawned) override;
  void close_worker() override;
  run::TestRunOutput run_test(const scheduler::WorkerTask& item, std::optional<std::string> next_name, db::Span span,
                              run::StartNotify start_notify) override;
  void finish_batch() override;

 private:
  Callables c_;
};

class J4SessionHooks final : public run::SessionHooks {
 public:
  explicit J4SessionHooks(OwnedRef session_hooks) : session_hooks_(std::move(session_hooks)) {}
  std::shared_ptr<run::MasterHooks> start_master() override;
  std::shared_ptr<run::WorkerHooks> start_vassal() override;
  LiveSlot& slot() { return slot_; }

 private:
  OwnedRef session_hooks_;
  LiveSlot slot_;
};

// ---- forking and threads ----

class ForkerJ4 final : public ForksThroughPython<run::IForker> {};

PyTypeObject* thread_func_type();
// A ThreadFunc running `fn` once; needs the interpreter lock.
OwnedRef new_thread_func(std::function<void()> fn);

// Test hook: a pause (microseconds) in the child between os.fork's return and the death
// signal's set-up, widening the window in which a parent's death leaves an orphan.
void set_fork_prctl_delay_for_tests(uint32_t micros);

}  // namespace vorn::j4
