// The session interfaces between the engine's session roles (master, vassal), the Python
// session class that drives them, and the plugin's hook objects.
//
// `BasicTestSession<Types>` is written over the same `Types` bundle as the vassal messages
// (run/vassal_protocol.h): the load plan and the collection outcome are other components'
// records. The session of a process is `BasicTestSession<SessionTypes>` once the bundle
// names the real ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/msg_codec.h"
#include "db/telemetry.h"
#include "lpath/logical_path.h"
#include "lpath/logical_root_serde.h"
#include "run/vassal_protocol.h"
#include "scheduler/proto.h"
#include "tracer/tracer.h"

namespace vorn::py_source {
class PySessionRef;
}

namespace vorn::run {

// What the plugin hands the session for loading, forwarded to application sessions.
struct LoadConfig {
  std::vector<lpath::LogicalPathBuf> autoload_paths;
  std::string profile;  // empty: none
  bool incremental_line_coverage = false;

  static auto msg_fields(auto& self) { return std::tie(self.autoload_paths, self.profile, self.incremental_line_coverage); }
  friend bool operator==(const LoadConfig&, const LoadConfig&) = default;
};

// Forking and threads of the embedding interpreter: one declaration, the tracer's.
using IForker = tracer::IForker;

// What the master hands the plugin of one finished test.
struct FinishedTest {
  std::span<const uint8_t> report;
  const db::Span& span;
  bool rerun = false;
};

// The master's callbacks into the plugin; called without the session or coverage lock.
class MasterHooks {
 public:
  virtual ~MasterHooks() = default;
  virtual void handle_app_coverage(py_source::PySessionRef& session) = 0;
  // One finished test: the plugin's report bytes (empty when the worker sent none: a crash,
  // a time-out, a test given up after its workers kept dying), the test's span (name, result,
  // error) and whether the engine runs the test again. Throws the plugin's error. True: the
  // run ends now, the tests still queued or running are dropped (pytest's -x/--maxfail was
  // reached, or a test raised KeyboardInterrupt).
  virtual bool handle_finished(const FinishedTest& test) = 0;
};

// Called once by run_test before the plugin runs the test; its error is run_test's error.
using StartNotify = std::function<void()>;

// What run_test gives back: the plugin's opaque report and the finished span row with the
// test's result.
struct TestRunOutput {
  std::vector<uint8_t> report;
  db::Span span;
};

// The plugin's callbacks for one worker. Every operation throws the engine error it met.
class WorkerHooks : public IForker {
 public:
  virtual void seed_isolated_paths(uint64_t worker) = 0;
  virtual void init_worker(uint64_t worker, bool respawned) = 0;
  virtual void close_worker() = 0;
  virtual TestRunOutput run_test(const scheduler::WorkerTask& item, std::optional<std::string> next_name,
                                 db::Span span, StartNotify start_notify) = 0;
  virtual void finish_batch() = 0;
};

// Asked once per role start.
class SessionHooks {
 public:
  virtual ~SessionHooks() = default;
  virtual std::shared_ptr<MasterHooks> start_master() = 0;
  virtual std::shared_ptr<WorkerHooks> start_vassal() = 0;
};

enum class SessionType : uint8_t { MasterSession, Vassal, Poisoned };
std::string_view session_type_name(SessionType type);

enum class CovExportFormat : uint8_t { Cobertura, CoveragePy };
struct CovExportRequest {
  std::filesystem::path output;
  CovExportFormat format = CovExportFormat::Cobertura;
};

// The session the Python class drives: set_load_config any time before collection, load,
// finish_load (its result takes the session's place), then on a vassal get_load_plan,
// collection and finish_collect, on the master the wait for the vassal; run; get_exit_status.
// Operations of another role are fatal errors of the driver.
template <class Types>
class BasicTestSession {
 public:
  using LoadPlan = typename Types::LoadPlan;
  using CollectedTestsResult = BasicCollectedTestsResult<Types>;

  virtual ~BasicTestSession() = default;

  // Tells a master from a vassal; the master is then reached with a downcast.
  virtual SessionType type() const = 0;
  virtual void load() = 0;
  // Consumes the session (`self` owns this object): returns what takes its place.
  virtual std::unique_ptr<BasicTestSession> finish_load(std::unique_ptr<BasicTestSession> self) = 0;
  virtual void finish_collect(CollectedTestsResult result) = 0;
  virtual LoadPlan get_load_plan() = 0;
  virtual WorkerRange get_worker_range() = 0;
  virtual void run() = 0;
  // Consumes the session (`self` owns this object): the process exit status.
  virtual int32_t get_exit_status(std::unique_ptr<BasicTestSession> self, std::optional<CovExportRequest> cov) = 0;
  virtual void set_load_config(LoadConfig config) = 0;
};

// Reports a call of the driver that its role does not serve, and aborts.
[[noreturn]] void wrong_role(std::string_view operation, SessionType type);
[[noreturn]] void session_poisoned();

// What the Python class keeps in its slot while the real session is moved out: every
// operation is the fatal error "session poisoned".
template <class Types>
class BasicPoisonedSession final : public BasicTestSession<Types> {
  using Base = BasicTestSession<Types>;

 public:
  SessionType type() const override { return SessionType::Poisoned; }
  void load() override { session_poisoned(); }
  std::unique_ptr<Base> finish_load(std::unique_ptr<Base>) override { session_poisoned(); }
  void finish_collect(typename Base::CollectedTestsResult) override { session_poisoned(); }
  typename Base::LoadPlan get_load_plan() override { session_poisoned(); }
  WorkerRange get_worker_range() override { session_poisoned(); }
  void run() override { session_poisoned(); }
  int32_t get_exit_status(std::unique_ptr<Base>, std::optional<CovExportRequest>) override { session_poisoned(); }
  void set_load_config(LoadConfig) override { session_poisoned(); }
};

}  // namespace vorn::run
