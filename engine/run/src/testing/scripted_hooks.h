// The plugin's hook objects driven by a JSON scenario instead of pytest: per test id an
// outcome, time asleep or busy, a hang that honours or ignores SIGTERM, memory to touch, an
// abort, SIGSEGV, _exit(n), a fork, code units to hit. Stands in for the extension module's
// hooks until it lands.
//
//   {"tests": {"t.py::a": {"outcome": "passed", "result": 1, "sleep_ms": 5, "busy_ms": 0,
//              "hang": "honour_term" | "ignore_term", "touch_mb": 0, "abort": false,
//              "segv": false, "exit": 3, "fork": false, "units": ["t.py:a"],
//              "pid_file": "/tmp/x.pid"}},
//    "collect": ["t.py::a"], "fail_init": false}
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run/session.h"
#include "run/testing/scripted_forker.h"

namespace vorn::run::testing {

struct ScriptedTest {
  std::string outcome = "passed";
  uint8_t result = 0;  // the span row's result
  uint32_t sleep_ms = 0;
  uint32_t busy_ms = 0;
  enum class Hang : uint8_t { None, HonourTerm, IgnoreTerm } hang = Hang::None;
  uint32_t touch_mb = 0;
  bool abort = false;
  bool segv = false;
  std::optional<int> exit_status;
  bool fork = false;
  std::vector<std::string> units;
  std::string pid_file;  // the process running the test writes its pid there when it starts
  // A program the test starts: `/bin/sh -c exec` in a forked and exec'd child, its standard
  // output into the file `exec_out`, waited for.
  std::string exec;
  std::string exec_out;
};

struct Scenario {
  std::map<std::string, ScriptedTest> tests;
  std::vector<std::string> collect;  // collection order; the tests' keys when absent
  bool fail_init = false;
  // Throws vorn::Error naming the problem.
  static Scenario parse(std::string_view json);
};

// Report bytes of one test: {"nodeid": …, "outcome": …, "units": […]} (compact JSON).
std::string scripted_report(std::string_view nodeid, const ScriptedTest& t);

class ScriptedHooks : public SessionHooks,
                      public MasterHooks,
                      public WorkerHooks,
                      public std::enable_shared_from_this<ScriptedHooks> {
 public:
  ScriptedHooks(Scenario scenario, std::shared_ptr<ScriptedForker> forker);

  std::shared_ptr<MasterHooks> start_master() override;
  std::shared_ptr<WorkerHooks> start_vassal() override;

  void handle_app_coverage(py_source::PySessionRef& session) override;
  bool handle_finished(const FinishedTest& test) override;

  int32_t fork(std::string process_label, std::optional<std::string> worker_name, std::string process_kind,
               std::optional<db::RestartEvent> prev_restart, std::optional<db::Span> span,
               bool reinstrument) override;
  void run_in_thread(std::string name, std::function<void()> body) override;
  void seed_isolated_paths(uint64_t worker) override;
  void init_worker(uint64_t worker, bool respawned) override;
  void close_worker() override;
  TestRunOutput run_test(const scheduler::WorkerTask& item, std::optional<std::string> next_name, db::Span span,
                         StartNotify start_notify) override;
  void finish_batch() override;

  const Scenario& scenario() const { return scenario_; }
  // Everything the hooks were asked, in order ("start_master", "init_worker 3 respawned", …).
  std::vector<std::string> calls() const;
  std::vector<std::string> finished_reports() const;

 private:
  void note(std::string call);

  Scenario scenario_;
  std::shared_ptr<ScriptedForker> forker_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::string> reports_;
};

}  // namespace vorn::run::testing
