// The stand-in for the extension module: the scripted forker (death signal, named threads,
// child set-up), the scenario's test behaviours in forked workers that report over the worker
// channel, and the driver's call sequence over a small master and vassal.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "run/fork_guard.h"
#include "run/testing/orch_driver.h"
#include "run/testing/scripted_forker.h"
#include "run/testing/scripted_hooks.h"
#include "run/testing/stand_in_types.h"
#include "run/vassal_protocol.h"

namespace vorn::run::testing {
namespace {

using namespace std::chrono;

// GCC's AddressSanitizer can leave its allocator lock held in a child forked beside
// allocating threads; these tests fork only from the main thread of the test program.

TEST(ScriptedForker, ChildDiesWithItsParent) {
  // The pipe tells whether the grandchild is alive: nobody writes to it, so the read end reports
  // end of file once the last process holding the write end is gone.
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  const pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    ScriptedForker forker;
    const int32_t pid = forker.fork("grandchild", std::nullopt, "worker", std::nullopt, std::nullopt, false);
    if (pid == 0) {
      ::close(pipefd[0]);
      ::sleep(30);  // holds the write end until killed
      ::_exit(0);
    }
    ::_exit(0);  // the parent of the grandchild dies at once
  }
  ::close(pipefd[1]);
  int status = 0;
  // Reaping the middle process first makes sure the grandchild has lost its parent before the
  // clock starts.
  ASSERT_EQ(::waitpid(middle, &status, 0), middle);
  pollfd p{pipefd[0], POLLIN, 0};
  const auto start = steady_clock::now();
  // The 10 s limit is shorter than the grandchild's 30 s sleep, so a grandchild that survives
  // makes poll return 0 here instead of passing late.
  ASSERT_EQ(::poll(&p, 1, 10'000), 1) << "the grandchild outlived its parent";
  char c;
  EXPECT_EQ(::read(pipefd[0], &c, 1), 0);
  EXPECT_LT(steady_clock::now() - start, seconds(5));
  ::close(pipefd[0]);
}

TEST(ScriptedForker, ArgumentsSetUpAndThreads) {
  // Each process has its own copy of this variable after a fork. The callback runs in the child,
  // so the parent's copy stays 0 and the second child can see 1 only through its own set-up.
  int ran_setup = 0;
  ScriptedForker forker([&](const ForkCall&) { ran_setup = 1; });
  const int32_t pid = forker.fork("", "w3", "worker", db::RestartEvent{db::restart::Exited{9}}, db::Span::create("t", "n"), true);
  if (pid == 0) ::_exit(ran_setup == 0 ? 0 : 1);  // an empty label: the caller sets up
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // With a label the forker runs the set-up callback before fork returns in the child, so the
  // child can check it at once and pass the answer back as its exit status.
  const int32_t pid2 = forker.fork("forked_test", std::nullopt, "worker", std::nullopt, std::nullopt, false);
  if (pid2 == 0) ::_exit(ran_setup == 1 ? 0 : 1);
  ASSERT_EQ(::waitpid(pid2, &status, 0), pid2);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto calls = forker.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].worker_name, "w3");
  EXPECT_EQ(calls[0].prev_restart, "Exited(9)");
  EXPECT_EQ(calls[0].span_type, "t");
  EXPECT_TRUE(calls[0].reinstrument);
  EXPECT_EQ(calls[1].process_label, "forked_test");

  // Waiting on the future makes the test independent of when the thread gets to run: get blocks
  // until the body has read its own name. The name has 9 characters, within the 15 that Linux
  // keeps for a thread.
  std::promise<std::string> name;
  forker.run_in_thread("worker#12", [&] {
    char buf[16] = {};
    ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
    name.set_value(buf);
  });
  EXPECT_EQ(name.get_future().get(), "worker#12");
  EXPECT_EQ(forker.thread_names(), (std::vector<std::string>{"worker#12"}));
}

// Keeps the fields of the off-main-thread warning and ignores all other records. The mutex is
// needed because the record is written on the forking thread and read on the test's main thread.
struct FieldSink : log::Sink {
  void write(const log::Record& r) override {
    std::lock_guard lock(mu);
    if (r.message.starts_with("fork() called off the main thread")) {
      for (const auto& f : r.fields) fields[f.key] = f.value;
    }
  }
  std::mutex mu;
  std::map<std::string, std::string> fields;
};

TEST(ScriptedForker, ForkOffTheMainThreadWarns) {
  auto sink = std::make_shared<FieldSink>();
  auto old = log::set_sink(sink);
  ScriptedForker forker;
  int32_t child = -1;
  std::thread([&] {
    child = forker.fork("off_main", std::nullopt, "worker", std::nullopt, std::nullopt, false);
    // Only the thread that called fork exists in the child, so the child has to end here; the main
    // thread that would join and go on with the test is not there.
    if (child == 0) ::_exit(0);
  }).join();
  log::set_sink(old);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::lock_guard lock(sink->mu);
  EXPECT_EQ(sink->fields["pid"], std::to_string(::getpid()));
  // On Linux the main thread's tid equals the pid, so different values show that the warning
  // describes the second thread.
  EXPECT_NE(sink->fields["tid"], sink->fields["pid"]);
  EXPECT_FALSE(sink->fields["tid"].empty());
  EXPECT_EQ(sink->fields["child_slug"], "off_main");
}

// One test for each way a worker can end: normal exit, chosen exit code, two fatal signals, a test
// that forks, and two hangs that differ in how they take SIGTERM. The collect list sets the order
// in which they run.
const char* kScenario = R"({"tests": {
  "t::pass": {"outcome": "passed", "result": 1, "sleep_ms": 2, "busy_ms": 2, "touch_mb": 1, "units": ["t.py:f"]},
  "t::exit3": {"exit": 3},
  "t::segv": {"segv": true},
  "t::abort": {"abort": true},
  "t::forks": {"fork": true, "outcome": "failed", "result": 2},
  "t::hang": {"hang": "honour_term"},
  "t::stubborn": {"hang": "ignore_term"}},
  "collect": ["t::pass", "t::exit3", "t::segv", "t::abort", "t::forks", "t::hang", "t::stubborn"]})";

// What the parent saw of one worker. The status is the raw value from waitpid, to be read with the
// WIFEXITED and WIFSIGNALED macros, and the report stays empty when the worker dies before writing
// it.
struct WorkerEnd {
  std::string test;
  int status = 0;
  std::vector<Worker2VassalMsg> msgs;
  std::string report;
};

// One forked worker per test, as a vassal starts them: guard 7, start message on the
// channel, the test through the hooks, the report on a pipe, then the end of batch. A test
// that `hangs` is timed out 200 ms after its start message (SIGTERM, then SIGKILL); any other
// runs to its end however slow the machine.
WorkerEnd run_worker(const std::shared_ptr<ScriptedHooks>& hooks, uint64_t num, const std::string& test,
                     bool hangs = false) {
  // The channel and the report pipe must exist before the fork so that both processes hold them.
  // The child block below ends in _exit and never reaches the parent's loop.
  ChannelPair ch = make_channel_pair();
  int rep[2];
  EXPECT_EQ(::pipe2(rep, O_CLOEXEC), 0);
  const int32_t pid = hooks->fork("worker", fmt::format("worker#{}", num), "worker", std::nullopt, std::nullopt, true);
  if (pid == 0) {
    // Declared first in the child so that an exception from anything after it, init_worker
    // included, unwinds into the guard and becomes exit status 7 instead of running on into the
    // test program.
    ForkGuard guard(7);
    ::close(rep[0]);
    hooks->init_worker(num, false);
    scheduler::WorkerTask item;
    item.name = test;
    item.task_id = {num, std::nullopt};
    // The start message is sent from a callback inside run_test, so it arrives even for tests that
    // crash or exit and never return from the call.
    auto out = hooks->run_test(item, std::nullopt, db::Span::create("test", test), [&] {
      send(ch.worker.get(), Worker2VassalMsg{w2v::TestStarted{item.task_id, test, seconds(30)}});
    });
    write_all(rep[1], out.report);
    // An empty test id tells the vassal that no test is running any more; it carries no timeout
    // either.
    send(ch.worker.get(), Worker2VassalMsg{w2v::TestStarted{item.task_id, "", std::nullopt}});
    send(ch.worker.get(), Worker2VassalMsg{w2v::Exiting{"no more work"}});
    ::_exit(out.span.result == 1 ? 0 : 1);
  }
  ::close(rep[1]);
  WorkerEnd end{test};
  std::vector<uint8_t> buf;
  bool termed = false;
  const auto forked = steady_clock::now();
  std::optional<steady_clock::time_point> started;
  for (;;) {
    // The 20 ms limit keeps the loop turning while the worker is silent, so that its exit and the
    // timeouts below are still noticed.
    pollfd p{ch.vassal.get(), POLLIN, 0};
    ::poll(&p, 1, 20);
    try {
      while (auto m = recv_worker_msg(ch.vassal.get(), buf)) end.msgs.push_back(*m);
    } catch (const ChannelBroken&) {
      ADD_FAILURE() << "broken channel";
    }
    // The timeout of a hanging test counts from its first message and not from the fork, so slow
    // process start or initialisation does not use up the 200 ms.
    if (!started && !end.msgs.empty()) started = steady_clock::now();
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      end.status = status;
      break;
    }
    const bool timed_out = hangs && started && steady_clock::now() - *started > milliseconds(200);
    const bool stuck = steady_clock::now() - forked > seconds(120);
    if (stuck && !termed) ADD_FAILURE() << test << " did not end within 120 s";
    // The first pass sends SIGTERM and sets termed; a worker still there after the 100 ms pause
    // gets SIGKILL on the next pass. So t::hang ends on the first signal and t::stubborn on the
    // second.
    if (timed_out || stuck) {
      ::kill(pid, termed ? SIGKILL : SIGTERM);
      termed = true;
      std::this_thread::sleep_for(milliseconds(100));
    }
  }
  // The report is read only after the worker has ended, so it has to fit into the pipe's buffer; a
  // worker writing more would block with nobody reading.
  char b[4096];
  for (ssize_t n; (n = ::read(rep[0], b, sizeof b)) > 0;) end.report.append(b, static_cast<size_t>(n));
  ::close(rep[0]);
  return end;
}

TEST(ScriptedHooks, ScenarioBehavioursInForkedWorkers) {
  auto forker = std::make_shared<ScriptedForker>();
  auto hooks = std::make_shared<ScriptedHooks>(Scenario::parse(kScenario), forker);
  std::map<std::string, WorkerEnd> ends;
  uint64_t num = 0;
  for (const auto& t : hooks->scenario().collect)
    ends[t] = run_worker(hooks, num++, t, t == "t::hang" || t == "t::stubborn");

  auto started = [](const WorkerEnd& e) {
    return !e.msgs.empty() && std::get<w2v::TestStarted>(e.msgs[0]).test_id == e.test;
  };
  for (const auto& [id, e] : ends) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(started(e));
  }
  auto exited = [](const WorkerEnd& e, int code) { return WIFEXITED(e.status) && WEXITSTATUS(e.status) == code; };
  auto signaled = [](const WorkerEnd& e, int sig) { return WIFSIGNALED(e.status) && WTERMSIG(e.status) == sig; };
  EXPECT_TRUE(exited(ends["t::pass"], 0)) << ends["t::pass"].status;
  EXPECT_EQ(ends["t::pass"].report, R"({"nodeid":"t::pass","outcome":"passed","units":["t.py:f"]})");
  EXPECT_EQ(ends["t::pass"].msgs.size(), 3u);
  EXPECT_TRUE(exited(ends["t::exit3"], 3));
  EXPECT_TRUE(signaled(ends["t::segv"], SIGSEGV));
  EXPECT_TRUE(signaled(ends["t::abort"], SIGABRT));
  // The scenario gives this test result 2, and the worker exits with 0 only for result 1.
  EXPECT_TRUE(exited(ends["t::forks"], 1));
  // The report must appear exactly once: the process forked by the test itself must not write a
  // second copy to the inherited pipe.
  EXPECT_EQ(ends["t::forks"].report, R"({"nodeid":"t::forks","outcome":"failed","units":[]})");
  EXPECT_TRUE(signaled(ends["t::hang"], SIGTERM));
  EXPECT_TRUE(signaled(ends["t::stubborn"], SIGKILL));
  for (const auto& f : forker->calls()) {
    EXPECT_EQ(f.process_kind, "worker");
    EXPECT_TRUE(f.reinstrument);
  }

  // A worker whose initialisation fails unwinds into its guard: status 7.
  auto failing = std::make_shared<ScriptedHooks>(Scenario::parse(R"({"fail_init": true})"), forker);
  // The scenario names no tests, which does not matter: initialisation throws before run_test is
  // reached.
  EXPECT_TRUE(exited(run_worker(failing, 99, "t::pass"), 7));
}

TEST(ScriptedHooks, BadScenarios) {
  // In order: a root that is not an object, a test that is not an object, an unknown hang mode,
  // cut-off JSON, and an exit code given as a string.
  for (const char* bad : {"[]", "{\"tests\": {\"a\": 1}}", "{\"tests\": {\"a\": {\"hang\": \"x\"}}}", "{",
                          "{\"tests\": {\"a\": {\"exit\": \"3\"}}}"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(Scenario::parse(bad), Error);
  }
}

// ---- the driver over a small master and vassal ----

using Session = BasicTestSession<StandInTypes>;

// Runs every collected test in process and reports to its master over a pipe.
class MiniVassal final : public Session {
 public:
  // Takes over the write end of the pipe, which get_exit_status closes.
  MiniVassal(std::shared_ptr<SessionHooks> hooks, int report_fd) : hooks_(std::move(hooks)), fd_(report_fd) {}
  SessionType type() const override { return SessionType::Vassal; }
  void load() override {}
  std::unique_ptr<Session> finish_load(std::unique_ptr<Session> self) override { return self; }
  void finish_collect(CollectedTestsResult result) override { collected_ = std::move(result); }
  StandInTypes::LoadPlan get_load_plan() override { return {}; }
  WorkerRange get_worker_range() override { return {0, 1}; }
  void run() override {
    auto worker = hooks_->start_vassal();
    worker->init_worker(0, false);
    for (const auto& t : std::get<0>(collected_.value).tests) {
      scheduler::WorkerTask item;
      item.name = t.nodeid;
      // No start callback: the test runs in this process, with no worker channel to announce it
      // on.
      auto out = worker->run_test(item, std::nullopt, db::Span::create("test", t.nodeid), nullptr);
      // The newline separates reports on the pipe; the master splits on it, so a report must not
      // contain one itself.
      out.report.push_back('\n');
      write_all(fd_, out.report);
    }
    worker->close_worker();
  }
  // Returns 0 even when tests failed, because the master learns of failures from the reports. A
  // non-zero status would mean that the vassal itself went wrong.
  int32_t get_exit_status(std::unique_ptr<Session>, std::optional<CovExportRequest>) override {
    ::close(fd_);
    return 0;
  }
  void set_load_config(LoadConfig) override {}

 private:
  std::shared_ptr<SessionHooks> hooks_;
  int fd_;
  CollectedTestsResult collected_;
};

class MiniMaster final : public Session {
 public:
  MiniMaster(std::shared_ptr<IForker> forker, std::shared_ptr<SessionHooks> hooks)
      : forker_(std::move(forker)), hooks_(std::move(hooks)) {}
  SessionType type() const override { return SessionType::MasterSession; }
  void load() override { loaded_ = true; }
  // Here one process becomes two. The parent gets its own session back, while the child gets a new
  // MiniVassal in place of the master, so the driver carries on in both processes with different
  // roles.
  std::unique_ptr<Session> finish_load(std::unique_ptr<Session> self) override {
    int p[2];
    if (::pipe(p) != 0) throw io_error_from_errno(errno, "pipe");
    vassal_ = forker_->fork("vassal", std::nullopt, "vassal", std::nullopt, std::nullopt, false);
    if (vassal_ == 0) {
      ::close(p[0]);
      return std::make_unique<MiniVassal>(hooks_, p[1]);
    }
    ::close(p[1]);
    fd_ = p[0];
    // Started after the fork, so the master's hooks exist only in the parent.
    master_hooks_ = hooks_->start_master();
    return self;
  }
  void finish_collect(CollectedTestsResult) override { fatal("Unexpected finish_collect in MasterSession"); }
  StandInTypes::LoadPlan get_load_plan() override { wrong_role("get_collect_filter", type()); }
  WorkerRange get_worker_range() override { wrong_role("get_worker_range", type()); }
  void run() override {
    // Reads everything before handling any report. The loop ends at end of file, which can come
    // only because finish_load closed the parent's copy of the write end.
    std::string text;
    char b[4096];
    for (ssize_t n; (n = ::read(fd_, b, sizeof b)) > 0;) text.append(b, static_cast<size_t>(n));
    // Handles complete lines only: text after the last newline is dropped, so a vassal that dies
    // in mid-write does not produce a broken report.
    for (size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      const std::string line = text.substr(pos, nl - pos);
      // FinishedTest is given a view of the line's bytes, so line and span are named locals that
      // outlive the call.
      const db::Span span = db::Span::create("test", "");
      master_hooks_->handle_finished(
          FinishedTest{std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()), span, false});
      // A plain text search with the quotes included, enough for the compact reports here: one
      // line without "passed" makes the whole run fail.
      if (line.find("\"passed\"") == std::string::npos) failed_ = true;
    }
  }
  // Reaps the vassal, then returns 0 only if load was called, no report failed and the vassal
  // exited normally with 0.
  int32_t get_exit_status(std::unique_ptr<Session>, std::optional<CovExportRequest>) override {
    int status = 0;
    ::waitpid(vassal_, &status, 0);
    ::close(fd_);
    return loaded_ && !failed_ && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
  }
  void set_load_config(LoadConfig config) override { config_ = std::move(config); }

 private:
  std::shared_ptr<IForker> forker_;
  std::shared_ptr<SessionHooks> hooks_;
  std::shared_ptr<MasterHooks> master_hooks_;
  LoadConfig config_;
  pid_t vassal_ = -1;
  int fd_ = -1;
  bool loaded_ = false;
  bool failed_ = false;
};

TEST(OrchDriver, DrivesMasterAndForkedVassal) {
  struct Case {
    const char* scenario;
    int32_t status;
    size_t reports;
  };
  // The first scenario has no collect list and both its tests are reported. The second collects
  // only b, so a never runs, and the one failed report turns the status to 1.
  const Case cases[] = {
      {R"({"tests": {"a": {}, "b": {"sleep_ms": 1}}})", 0, 2},
      {R"({"tests": {"a": {}, "b": {"outcome": "failed"}}, "collect": ["b"]})", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    auto forker = std::make_shared<ScriptedForker>();
    auto hooks = std::make_shared<ScriptedHooks>(Scenario::parse(c.scenario), forker);
    DriverSeams<StandInTypes> seams;
    seams.build = [](std::shared_ptr<IForker> f, std::shared_ptr<SessionHooks> h) -> std::unique_ptr<Session> {
      return std::make_unique<MiniMaster>(std::move(f), std::move(h));
    };
    // Returns in the parent and in the forked vassal alike. The child must leave before the
    // assertions, or it would go on running the test program as a second copy.
    DriveSummary s = drive_session(seams, hooks, forker);
    if (s.role == "Vassal") ::_exit(s.exit_status);  // the forked vassal ends here
    EXPECT_EQ(s.role, "MasterSession");
    EXPECT_EQ(s.exit_status, c.status);
    EXPECT_EQ(s.reports.size(), c.reports);
    ASSERT_EQ(s.forks.size(), 1u);
    EXPECT_EQ(s.forks[0].process_label, "vassal");
    const auto json = nlohmann::json::parse(s.to_json());
    EXPECT_EQ(json["exit_status"], c.status);
    EXPECT_EQ(json["forks"][0]["kind"], "vassal");
    EXPECT_EQ(json["hooks"][0], "start_master");
  }
}

}  // namespace
}  // namespace vorn::run::testing
