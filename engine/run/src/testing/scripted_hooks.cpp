/*
 * Turns a JSON scenario into per-test behaviour and plays it back through the session's hooks,
 * logging the calls in memory under one mutex. `Scenario::parse` fills the table, `run_test` looks
 * a task up by name, acts it out and, if the process survives, returns report bytes that
 * `handle_finished` later stores. Forks and threads are passed on to the forker. A forked child
 * logs into its own copy, so its calls never show in the parent's lists.
 */
#include "run/testing/scripted_hooks.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace vorn::run::testing {

namespace {

using nlohmann::json;

ScriptedTest read_test(const json& j) {
  ScriptedTest t;
  if (!j.is_object()) throw Error("a scripted test must be an object");
  t.outcome = j.value("outcome", t.outcome);
  t.result = j.value("result", t.result);
  t.sleep_ms = j.value("sleep_ms", t.sleep_ms);
  t.busy_ms = j.value("busy_ms", t.busy_ms);
  const std::string hang = j.value("hang", std::string());
  if (hang == "honour_term") {
    t.hang = ScriptedTest::Hang::HonourTerm;
  } else if (hang == "ignore_term") {
    t.hang = ScriptedTest::Hang::IgnoreTerm;
  } else if (!hang.empty()) {
    // Refused, so that a misspelt hang cannot run as a test that simply ends.
    throw Error(fmt::format("unknown hang {:?}", hang));
  }
  t.touch_mb = j.value("touch_mb", t.touch_mb);
  t.abort = j.value("abort", false);
  t.segv = j.value("segv", false);
  // Presence matters, not the value: "exit": 0 still ends the process, while leaving it out lets
  // the test return a report.
  if (j.contains("exit")) t.exit_status = j.at("exit").get<int>();
  t.fork = j.value("fork", false);
  t.units = j.value("units", std::vector<std::string>{});
  t.pid_file = j.value("pid_file", std::string());
  t.exec = j.value("exec", std::string());
  t.exec_out = j.value("exec_out", std::string());
  return t;
}

void busy_for(std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  volatile uint64_t spin = 0;
  while (std::chrono::steady_clock::now() < end) spin = spin + 1;
}

void touch_memory(uint32_t mb) {
  if (mb == 0) return;
  // Widened before the shift: in 32 bits, 4096 MB would wrap to 0 bytes.
  const size_t n = size_t{mb} << 20;
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw io_error_from_errno(errno, "touching memory");
  // Writing is what makes the pages resident; the mapping alone only reserves addresses.
  std::memset(p, 1, n);  // kept until the process ends, as a leaking test would
}

}  // namespace

Scenario Scenario::parse(std::string_view text) {
  Scenario s;
  try {
    const json j = json::parse(text);
    if (!j.is_object()) throw Error("a scenario must be an object");
    if (j.contains("tests")) {
      for (const auto& [id, t] : j.at("tests").items()) s.tests.emplace(id, read_test(t));
    }
    if (j.contains("collect")) {
      // Ids are not checked against `tests`: one listed only here runs with the default behaviour.
      // An empty list collects nothing.
      s.collect = j.at("collect").get<std::vector<std::string>>();
    } else {
      // The map is sorted, so the order is by id and not as written in the scenario.
      for (const auto& [id, t] : s.tests) s.collect.push_back(id);
    }
    s.fail_init = j.value("fail_init", false);
  } catch (const json::exception& e) {
    // Only the JSON library's parse and type errors get this prefix; an Error from `read_test`
    // passes through with its own text.
    throw Error(fmt::format("bad scenario: {}", e.what()));
  }
  return s;
}

std::string scripted_report(std::string_view nodeid, const ScriptedTest& t) {
  // `result` is not in the report; it travels in the span that `run_test` returns.
  return json{{"nodeid", nodeid}, {"outcome", t.outcome}, {"units", t.units}}.dump();
}

ScriptedHooks::ScriptedHooks(Scenario scenario, std::shared_ptr<ScriptedForker> forker)
    : scenario_(std::move(scenario)), forker_(std::move(forker)) {}

void ScriptedHooks::note(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> ScriptedHooks::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> ScriptedHooks::finished_reports() const {
  std::lock_guard lock(mu_);
  return reports_;
}

std::shared_ptr<MasterHooks> ScriptedHooks::start_master() {
  note("start_master");
  // Both roles get this same object, so their calls share one log. It must already be owned by a
  // shared_ptr, or this throws.
  return shared_from_this();
}

std::shared_ptr<WorkerHooks> ScriptedHooks::start_vassal() {
  note("start_vassal");
  return shared_from_this();
}

void ScriptedHooks::handle_app_coverage(py_source::PySessionRef&) { note("handle_app_coverage"); }

bool ScriptedHooks::handle_finished(const FinishedTest& test) {
  // Only the plugin's own reports are recorded: a made-up result carries none.
  if (test.report.empty()) return false;
  const std::span<const uint8_t> report = test.report;
  // One lock covers both lists, so a call and its report appear together. Using `note` here would
  // lock the same mutex twice.
  std::lock_guard lock(mu_);
  calls_.push_back("handle_finished");
  reports_.emplace_back(report.begin(), report.end());
  return false;
}

int32_t ScriptedHooks::fork(std::string process_label, std::optional<std::string> worker_name,
                            std::string process_kind, std::optional<db::RestartEvent> prev_restart,
                            std::optional<db::Span> span, bool reinstrument) {
  // Noted before the fork, so parent and child both hold the entry, and before `process_label` is
  // moved away. `note` has released the mutex by then, so this thread does not carry it locked
  // into the child.
  note(fmt::format("fork {}", process_label));
  return forker_->fork(std::move(process_label), std::move(worker_name), std::move(process_kind), std::move(prev_restart), std::move(span),
                       reinstrument);
}

void ScriptedHooks::run_in_thread(std::string name, std::function<void()> body) {
  note(fmt::format("run_in_thread {}", name));
  forker_->run_in_thread(std::move(name), std::move(body));
}

void ScriptedHooks::seed_isolated_paths(uint64_t worker) { note(fmt::format("seed_isolated_paths {}", worker)); }

void ScriptedHooks::init_worker(uint64_t worker, bool respawned) {
  note(fmt::format("init_worker {}{}", worker, respawned ? " respawned" : ""));
  // The call is already logged when this throws, and the flag is never cleared, so a respawned
  // worker fails too.
  if (scenario_.fail_init) throw Error("scripted init_worker failure");
}

void ScriptedHooks::close_worker() { note("close_worker"); }

void ScriptedHooks::finish_batch() { note("finish_batch"); }

TestRunOutput ScriptedHooks::run_test(const scheduler::WorkerTask& item, std::optional<std::string>, db::Span span,
                                      StartNotify start_notify) {
  // The steps below combine in a fixed order: "sleep_ms": 5 with "exit": 3 sleeps 5 ms, then ends
  // with status 3. A hang comes before abort, segv and exit, which are then never reached.
  note(fmt::format("run_test {}", item.name));
  const auto it = scenario_.tests.find(item.name);
  const ScriptedTest t = it == scenario_.tests.end() ? ScriptedTest{} : it->second;
  if (start_notify) start_notify();
  // Written whole, then renamed: a reader never sees half a number.
  if (!t.pid_file.empty()) {
    const std::string tmp = t.pid_file + ".tmp";
    // The temporary stream closes at the end of this statement, so the number is flushed before
    // the rename.
    std::ofstream(tmp) << ::getpid() << "\n";
    std::rename(tmp.c_str(), t.pid_file.c_str());
  }
  if (t.sleep_ms) std::this_thread::sleep_for(std::chrono::milliseconds(t.sleep_ms));
  if (t.busy_ms) busy_for(std::chrono::milliseconds(t.busy_ms));
  touch_memory(t.touch_mb);
  if (t.fork) {
    // A test that forks a child of its own, which ends at once.
    const pid_t child = ::fork();
    if (child < 0) throw io_error_from_errno(errno, "scripted test fork");
    // Skips exit handlers and the flushing of stdio buffers copied from the parent.
    if (child == 0) ::_exit(0);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (!t.exec.empty()) {
    // As a test starts a program: whatever the process holds without close-on-exec goes with it.
    const pid_t child = ::fork();
    if (child < 0) throw io_error_from_errno(errno, "scripted test fork");
    if (child == 0) {
      // The copy on descriptor 1 does not inherit close-on-exec, so the shell keeps its output
      // while this extra descriptor closes.
      const int out = ::open(t.exec_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (out < 0 || ::dup2(out, 1) < 0) ::_exit(126);
      ::execl("/bin/sh", "sh", "-c", t.exec.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The status is only collected, never examined: a failing program leaves the scripted outcome
    // unchanged.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Set only now, so SIGTERM during the earlier steps still acts as before. HonourTerm leaves the
  // signal's handling untouched.
  if (t.hang == ScriptedTest::Hang::IgnoreTerm) ::signal(SIGTERM, SIG_IGN);
  if (t.hang != ScriptedTest::Hang::None) {
    // `pause` returns after a handled signal, hence the loop.
    for (;;) ::pause();
  }
  if (t.abort) std::abort();
  if (t.segv) {
    ::signal(SIGSEGV, SIG_DFL);  // a crash, not whatever handler the process installed
    ::raise(SIGSEGV);
  }
  if (t.exit_status) ::_exit(*t.exit_status);
  // Only the result and end time are filled in; the rest of the span stays as the caller gave it.
  span.result = t.result;
  span.end_time = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const std::string report = scripted_report(item.name, t);
  return TestRunOutput{{report.begin(), report.end()}, std::move(span)};
}

}  // namespace vorn::run::testing
