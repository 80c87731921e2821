// Processes that crash, are told to stop or deadlock still ship their open spans and every
// thread's backtrace; their rows are read back from the ClickHouse stand-in.
#include <gtest/gtest.h>
#include <pthread.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "api/db/ch_client.h"
#include "base/error.h"
#include "dying_child.h"
#include "infra/os_threads.h"
#include "net_fixture.h"
#include "tracer/crash_handler.h"
#include "tracer/final_write.h"
#include "tracer/runtime_debug.h"
#include "tracer/tracer.h"

namespace vorn::tracer {
namespace {

using namespace std::chrono;
using env::testing::collector_role;
using env::testing::StandIn;
using testing::ChildEnd;
using testing::run_dying_child;

#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderTsan = true;
#else
constexpr bool kUnderTsan = false;
#endif
// The thread sanitizer holds back SIGUSR1 from a thread blocked in a lock or running another
// handler, so the dump of such a thread only ends at its read time limit.
#define SKIP_UNDER_TSAN()                                                                  \
  if (kUnderTsan) GTEST_SKIP() << "the thread sanitizer delays signals to blocked threads"

// SIGUSR1 is absent because the backtrace dump uses it and install_thread_tracer() sets it up
// separately; a child that skips that call gets the "SIGUSR1 is not handled" message checked
// further down.
const std::vector<int> kTestSessionSignals = {SIGILL, SIGSEGV, SIGBUS, SIGABRT, SIGTERM, SIGINT};

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The tests search the child's raw standard error, which run_dying_child() redirects to a file, so
// the tracer runs with console capture off.
TracerConfig quiet_config() {
  TracerConfig c = TracerConfig::create();
  c.capture_console = false;
  return c;
}

// In the child: a worker of `job` whose termination requests end it like crashes.
void become_worker(const std::string& db_url, const Uuid& job) {
  // This must run in the forked child and not before the fork, since a fork copies only the
  // calling thread and the tracer sends from a thread of its own.
  Tracer::instance().configure(quiet_config(), collector_role(db_url), "w1", std::string("1"), "worker", job, true,
                               std::nullopt);
  // The order of the next two calls is fixed: reinstall_after_fork() throws when no handler was
  // registered before it. The CrashHandler is a temporary, and what it registers has to outlive
  // it. Passing true turns a recorded termination request into the end of the process; without it
  // a SIGINT is only noted and the process runs on.
  CrashHandler().register_signals(kTestSessionSignals);
  CrashHandler::reinstall_after_fork(true, nullptr);
  install_thread_tracer();
}

// Recurses until the stack is exhausted. The volatile buffer takes at least 512 bytes per level,
// and adding pad[0] after the call keeps the recursion from becoming a loop. With a stack of 8
// MiB, for example, it faults before 16384 levels (8388608 / 512).
__attribute__((noinline)) int overflow_stack(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  return overflow_stack(depth + 1) + pad[0];
}

// The deadlock test's main thread takes g_first and then g_second, while its helper takes them the
// other way round. They are locked only in forked children, so the parent's copies stay free and
// each pass of the loop starts with both unlocked.
std::mutex g_first, g_second;

// The sleep gives the main thread time to take g_first, so that both threads hold one lock before
// asking for the other. The function must stay out of line under this name, because the test looks
// for the name in the backtrace.
__attribute__((noinline)) void take_in_opposite_order() {
  std::lock_guard a(g_second);
  std::this_thread::sleep_for(milliseconds(300));
  std::lock_guard b(g_first);
}

// Reads the single column that dump_logs() selects. kColumns and row_fields() describe the same
// fields, so a new column has to be added to both and to the query.
struct MsgRow {
  std::string msg;
  static constexpr std::string_view kRowName = "MsgRow";
  static constexpr std::array<std::string_view, 1> kColumns = {"msg"};
  static auto row_fields(auto& s) { return std::tie(s.msg); }
};

class CrashOnStandIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { daemon_ = new StandIn(); }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  static std::string db_url() { return daemon_->db_url(); }
  static std::vector<db::Span> spans(const Uuid& job) {
    auto c = api::ChClientSync::create(collector_role(db_url()));
    return api::run_query(
        [&] { return c.inner().query("SELECT * FROM spans WHERE job_id = ?").bind(job).fetch_all<db::Span>(); });
  }
  // The scope name says deadlock, but the dumps of crashed processes are logged under it as well:
  // the signal test reads its backtraces through this query.
  static std::vector<std::string> dump_logs(const Uuid& job) {
    auto c = api::ChClientSync::create(collector_role(db_url()));
    std::vector<std::string> out;
    for (auto& r : api::run_query([&] {
           return c.inner()
               .query("SELECT msg FROM logs WHERE job_id = ? AND scope_name = 'deadlock_handler'")
               .bind(job)
               .fetch_all<MsgRow>();
         }))
      out.push_back(std::move(r.msg));
    return out;
  }
  // The row that closed the span (an open span is also shipped when it starts).
  static const db::Span* find(const std::vector<db::Span>& rows, std::string_view name) {
    // A result other than 0 marks a closed span. With an opening row (result 0) and a closing row
    // (result 5) the closing one is returned in either order; with only opening rows the first is
    // returned, and with no match nullptr. The pointer refers into `rows`, so the caller must keep
    // that vector alive.
    const db::Span* found = nullptr;
    for (const auto& s : rows)
      if (s.name == name && (found == nullptr || s.result != 0)) found = &s;
    return found;
  }
  static StandIn* daemon_;
};
StandIn* CrashOnStandIn::daemon_ = nullptr;

struct SignalCase {
  const char* label;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*die)();
  int signal;
  const char* span_type;
  bool backtraces;
  const char* line;  // in stderr, or nullptr
  bool debug = false;  // the console at --vorn-debug's level
};

TEST_F(CrashOnStandIn, KilledProcessesShipTheirSpansAndDieByTheSignal) {
  SKIP_UNDER_TSAN();
  const SignalCase cases[] = {
      {"segv in a test", [] { *reinterpret_cast<volatile int*>(16) = 1; }, SIGSEGV, "test", true,
       "Received signal SIGSEGV (11) pid={} fault_addr=0x10"},
      {"abort", [] { std::abort(); }, SIGABRT, "setup", true, "Received signal SIGABRT (6) pid={}\n"},
      // An interrupted run (Ctrl-C, a CI's SIGTERM) is no fault: every thread's backtrace only
      // when debugging.
      {"sigterm in a test", [] { ::kill(::getpid(), SIGTERM); }, SIGTERM, "test", false, nullptr},
      {"sigterm in a test, debugging", [] { ::kill(::getpid(), SIGTERM); }, SIGTERM, "test", true,
       "Received signal SIGTERM (15) pid={}\n", true},
      {"sigterm outside tests", [] { ::kill(::getpid(), SIGTERM); }, SIGTERM, "setup", false, nullptr},
      {"sigint in a test", [] { ::kill(::getpid(), SIGINT); }, SIGINT, "test", false, nullptr},
      {"stack overflow", [] { overflow_stack(0); }, SIGSEGV, "test", true, "Received signal SIGSEGV (11) pid={}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Uuid job = Uuid::new_v4();
    std::atomic<pid_t> child{0};
    const ChildEnd end = run_dying_child(
        [&] {
          become_worker(db_url(), job);
          if (c.debug) Tracer::instance().set_console_level(10);
          SpanRef span = start_span(db::Span::create(c.span_type, "victim"));
          c.die();
          // Longer than the 20 s limit, so a child that survives its signal is reported as
          // timed_out instead of returning from the body and exiting with 0.
          std::this_thread::sleep_for(seconds(30));
        },
        seconds(20));
    ASSERT_FALSE(end.timed_out) << end.err;
    EXPECT_EQ(end.signal, c.signal) << "exit " << end.exit_code << "\n" << end.err;
    // The handler gives up waiting for the sender after 5 s, so a faster end shows that the final
    // write was finished and not abandoned.
    EXPECT_LT(end.took, seconds(5)) << "the handler waited for its time limit";
    (void)child;
    if (c.line != nullptr) {
      std::string line = c.line;
      // The pid is not known in advance, so only the text before it is compared: "Received signal
      // SIGABRT (6) pid={}\n" becomes "Received signal SIGABRT (6) ".
      line = line.substr(0, line.find("pid="));
      EXPECT_NE(end.err.find(line), std::string::npos) << end.err;
    }
    // Compared as a bool so that both directions are checked: a plain SIGTERM or SIGINT must not
    // print backtraces, just as a crash must.
    EXPECT_EQ(end.err.find("Logging backtraces for") != std::string::npos, c.backtraces) << end.err;
    const auto rows = spans(job);
    const db::Span* victim = find(rows, "victim");
    ASSERT_NE(victim, nullptr) << end.err;
    EXPECT_EQ(victim->result, 5);
    // The result of signal_name() is dereferenced unchecked, so a new case needs a signal that it
    // knows.
    EXPECT_EQ(victim->error, fmt::format("Killed by {} ({})", *signal_name(c.signal), c.signal));
    if (c.backtraces) {
      const auto logs = dump_logs(job);
      EXPECT_GE(logs.size(), 3u);
      EXPECT_GE(count(end.err, "Thread info: tid="), 1u) << end.err;
    }
  }
}

// The main thread and a helper block on each other's mutex after the main thread has promised,
// through kick(), to report again within 2 s. The watchdog must notice, dump the stacks and end
// the process with status 187, so here an exit code is expected and not a signal.
TEST_F(CrashOnStandIn, DeadlockTimesOutTheSpansAndEndsWith187) {
  SKIP_UNDER_TSAN();
  for (const bool hold_root_context : {false, true}) {
    SCOPED_TRACE(hold_root_context ? "the stuck thread holds the root context's lock" : "plain deadlock");
    const Uuid job = Uuid::new_v4();
    const ChildEnd end = run_dying_child(
        [&] {
          become_worker(db_url(), job);
          SpanRef span = start_span(db::Span::create("test", "victim"));
          // The deadline belongs to the calling thread and starts now. Both threads are stuck
          // after about 300 ms, well before the 2 s are over, so the dump finds the helper inside
          // take_in_opposite_order().
          Tracer::instance().sender().kick(seconds(2));
          TraceContextRef root = Tracer::instance().root_context();
          // Locked only in the second pass, and then kept for good because this thread blocks
          // below. It shows that the watchdog can end the process even when it cannot get at the
          // open spans.
          std::unique_lock<std::timed_mutex> held(root->mu, std::defer_lock);
          if (hold_root_context) held.lock();
          std::thread other(take_in_opposite_order);
          std::lock_guard a(g_first);
          std::this_thread::sleep_for(milliseconds(300));
          std::lock_guard b(g_second);
          other.join();
        },
        seconds(25));
    ASSERT_FALSE(end.timed_out) << end.err;
    EXPECT_EQ(end.exit_code, 187) << end.err;
    // Noticed within 2 s of the deadline, ended within 5 s of that.
    EXPECT_LT(end.took, seconds(2 + 2 + 5 + 1)) << end.err;
    EXPECT_NE(end.err.find("appears deadlocked after 2s!"), std::string::npos) << end.err;
    EXPECT_NE(end.err.find("take_in_opposite_order"), std::string::npos) << end.err;
    // With the root context's lock taken, close_root_context() gives up and returns no frames, so
    // the victim's closing row is expected only in the plain pass.
    if (!hold_root_context) {
      const auto rows = spans(job);
      const db::Span* victim = find(rows, "victim");
      ASSERT_NE(victim, nullptr) << end.err;
      EXPECT_EQ(victim->result, 13);
      EXPECT_EQ(victim->error, "Timeout after 2s");
    }
  }
}

// A worker told to stop while its telemetry insert waits on a daemon that accepted the
// connection and answers nothing: the request ends soon after the signal and the last write
// has a short budget of its own, so the worker dies by the signal long before the handler's
// 5 s or the insert's 10 s limit (it once waited out the handler's 5 s).
TEST(CrashHandler, StalledDaemonDoesNotHoldAStoppedWorker) {
  SKIP_UNDER_TSAN();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `addr` is still 0, so the kernel picks a free one; getsockname() reads it back for
  // the URL.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(::listen(fd, 64), 0);  // never accepted: the kernel completes the handshakes
  const std::string url = fmt::format("http://127.0.0.1:{}/clickhouse", ntohs(addr.sin_port));
  const ChildEnd end = run_dying_child(
      [&] {
        become_worker(url, Uuid::new_v4());
        SpanRef span = start_span(db::Span::create("test", "victim"));
        // the sender is inside its insert when the signal comes
        Tracer::instance().sender().flush(milliseconds(300));
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(seconds(30));
      },
      seconds(20));
  ::close(fd);
  ASSERT_FALSE(end.timed_out) << end.err;
  EXPECT_EQ(end.signal, SIGTERM) << "exit " << end.exit_code << "\n" << end.err;
  // About 300 ms of this go to the flush before the signal, which leaves some 4 s for dying: less
  // than the 5 s after which the handler would stop waiting.
  EXPECT_LT(end.took, milliseconds(4300)) << end.err;
}

// A hanging or failing final write: the process still dies by its signal, never with 0.
TEST(CrashHandler, StuckFinalWriteStillEndsByTheSignal) {
  for (const bool hang : {true, false}) {
    SCOPED_TRACE(hang ? "hanging write" : "failing client");
    const ChildEnd end = run_dying_child(
        [&] {
          // Static because the member functions of the local struct below cannot use automatic
          // variables of the enclosing body. For the same reason `hang` is handed over through the
          // constructor.
          static std::atomic<bool> dying{false};
          struct HangingDb final : TeleDb {
            explicit HangingDb(bool h) : hang(h) {}
            // Returns at once until `dying` is set, so the first flush goes through. After that a
            // hanging database blocks here for good, because nothing resets the flag.
            void wait() {
              while (hang && dying.load()) std::this_thread::sleep_for(seconds(1));
            }
            bool hang;
            void insert_spans(std::span<const db::Span>) override { wait(); }
            void insert_sub_spans(std::span<const db::SubSpan>) override { wait(); }
            void insert_logs(std::span<const db::Log>) override { wait(); }
            void insert_resource(const db::Resource&) override { wait(); }
          };
          // In the failing pass only the creation of a client after `dying` is set throws; a
          // client made earlier goes on accepting rows, since its wait() returns immediately.
          TeleDbConfig db{env::EnvType::Local, [hang]() -> std::unique_ptr<TeleDb> {
                            if (dying.load() && !hang) throw Error("no database");
                            return std::make_unique<HangingDb>(hang);
                          }};
          Tracer::instance().configure(quiet_config(), std::move(db), "w1", std::nullopt, "worker", Uuid::new_v4(),
                                       false, std::nullopt);
          SpanRef span = start_span(db::Span::create("test", "victim"));
          Tracer::instance().sender().flush(std::nullopt);
          // Recorded only (no terminate yet), then handled like a crash by the sender thread;
          // the signal's own handler has returned, so only the sender path can end the process.
          CrashHandler().register_signals(kTestSessionSignals);
          ::kill(::getpid(), SIGTERM);
          // Set between the recorded signal and the reinstall: the ordinary writes are done by
          // then, and the final write started by the reinstall meets the broken database.
          dying = true;
          CrashHandler::reinstall_after_fork(true, nullptr);
          std::this_thread::sleep_for(seconds(30));
        },
        seconds(20));
    ASSERT_FALSE(end.timed_out) << end.err;
    EXPECT_EQ(end.signal, SIGTERM) << "exit " << end.exit_code << "\n" << end.err;
    // Only lower bounds; the upper one is the 20 s limit of the child.
    EXPECT_GE(end.took, seconds(hang ? 7 : 5));
  }
}

// A database that keeps nothing, for children that only look at their stderr.
TeleDbConfig null_db() {
  struct NullDb final : TeleDb {
    void insert_spans(std::span<const db::Span>) override {}
    void insert_sub_spans(std::span<const db::SubSpan>) override {}
    void insert_logs(std::span<const db::Log>) override {}
    void insert_resource(const db::Resource&) override {}
  };
  // The explicit unique_ptr<TeleDb> makes the lambda return the base type that the factory needs,
  // and not a pointer to NullDb.
  return TeleDbConfig{env::EnvType::Local, [] { return std::unique_ptr<TeleDb>(new NullDb()); }};
}

// The main thread's 1.5 s deadline is withdrawn after 0.5 s, and the helper exits with its 1 s
// deadline still running. The child then stays alive until about 4 s, past both deadlines and the
// watchdog's delay in noticing them. The helper must be reported as gone exactly once, and neither
// may count as a deadlock.
TEST(Watchdog, ClearedAndVanishedKickersAreNotDeadlocks) {
  const ChildEnd end = run_dying_child(
      [] {
        Tracer::instance().configure(quiet_config(), null_db(), "w1", std::nullopt, "worker", Uuid::new_v4(), true,
                                     std::nullopt);
        TeleSender& s = Tracer::instance().sender();
        s.kick(milliseconds(1500));
        std::thread([&] { s.kick(seconds(1)); }).join();
        std::this_thread::sleep_for(milliseconds(500));
        s.kick(std::nullopt);
        std::this_thread::sleep_for(milliseconds(3500));
      },
      seconds(20));
  EXPECT_EQ(end.exit_code, 0) << end.err;
  EXPECT_EQ(count(end.err, "no longer exists, removing"), 1u) << end.err;
  EXPECT_EQ(count(end.err, "appears deadlocked"), 0u) << end.err;
}

// The root context's lock held elsewhere: a fresh inactive root context is published all the
// same and the old one is left as it was.
TEST(CloseRootContext, LockHeldElsewhere) {
  const ChildEnd end = run_dying_child(
      [] {
        Tracer& t = Tracer::instance();
        SpanRef open = start_span(db::Span::create("test", "held"));
        TraceContextRef old = t.root_context();
        std::atomic<bool> locked{false}, release{false};
        std::thread holder([&] {
          // Taken on another thread, so that close_root_context() on the main thread really has to
          // compete for it. The `locked` flag makes sure that the lock is held before the clock
          // starts.
          auto lock = old->lock();
          locked = true;
          while (!release) std::this_thread::sleep_for(milliseconds(5));
        });
        while (!locked) std::this_thread::sleep_for(milliseconds(1));
        const auto t0 = steady_clock::now();
        const auto frames = close_root_context(5, "gone");
        const auto waited = steady_clock::now() - t0;
        // Released only after the wait has been measured. The checks below need the lock free,
        // because they take it again to read the old context.
        release = true;
        holder.join();
        if (!frames.empty()) ::_exit(2);
        // The call has to try for roughly a second before giving up: returning at once would fail
        // this check, and so would waiting without a limit. The distinct exit codes tell the
        // parent which check failed.
        if (waited < milliseconds(900) || waited > seconds(3)) ::_exit(3);
        TraceContextRef fresh = t.root_context();
        if (fresh == old) ::_exit(4);
        {
          auto lock = fresh->lock();
          if (!fresh->inactive) ::_exit(5);
        }
        {
          auto lock = old->lock();
          // The old context must still be active with its span open, since its contents may not be
          // changed without the lock.
          if (old->inactive || old->stack.back().span.name != "held") ::_exit(6);
        }
        ::_exit(0);
      },
      seconds(20));
  EXPECT_EQ(end.exit_code, 0) << end.err;
}

TEST(CloseRootContext, ClosesTheOpenSpansAndStopsNewOnes) {
  const ChildEnd end = run_dying_child(
      [] {
        SpanRef a = start_span(db::Span::create("test", "a"));
        SpanRef b = start_span(db::Span::create("step", "b"));
        // Frames come back innermost first: b, then a, then the tracer's own root span, which
        // makes three.
        const auto frames = close_root_context(13, "Timeout after 2s");
        // The tracer's own root span lies below them.
        if (frames.size() != 3 || frames[0].span.name != "b" || frames[1].span.name != "a") ::_exit(2);
        for (const auto& f : frames)
          if (f.span.result != 13 || f.span.error != "Timeout after 2s") ::_exit(3);
        // Starting a span after the close must do no harm, but the empty stack below shows that it
        // was not recorded in the root context.
        SpanRef later = start_span(db::Span::create("test", "late"));
        TraceContextRef root = Tracer::instance().root_context();
        auto lock = root->lock();
        if (!root->stack.empty()) ::_exit(4);
        ::_exit(0);
      },
      seconds(20));
  EXPECT_EQ(end.exit_code, 0) << end.err;
}

// No sender thread to wait for: the handler gives up after 5 s and the signal ends the process.
TEST(CrashHandler, CrashWithoutSenderEndsAfterTheWaitLimit) {
  const ChildEnd end = run_dying_child(
      [] {
        CrashHandler().register_signals(kTestSessionSignals);
        std::abort();
      },
      seconds(20));
  EXPECT_EQ(end.signal, SIGABRT) << end.err;
  // The 100 ms below the 5 s limit allow for timing differences; the signal must still be SIGABRT,
  // so giving up does not change how the process ends.
  EXPECT_GE(end.took, milliseconds(4900));
  EXPECT_LT(end.took, seconds(8));
}

TEST(CrashHandler, InterruptWithoutTerminateRunsThePreviousHandlerAndIsReportedOnce) {
  const ChildEnd end = run_dying_child(
      [] {
        // Static so that the handler can reach it: signal() takes a plain function, hence a lambda
        // without captures. It is installed before register_signals(), which makes it the previous
        // handler that must be called.
        static std::atomic<int> previous_calls{0};
        ::signal(SIGINT, [](int) { previous_calls.fetch_add(1); });
        CrashHandler h;
        h.register_signals(kTestSessionSignals);
        if (h.check_is_terminated()) ::_exit(3);
        ::raise(SIGINT);
        if (previous_calls.load() != 1) ::_exit(4);
        if (CrashHandler::received_signal_name() != std::optional<std::string_view>("SIGINT")) ::_exit(5);
        // Asked twice because the answer must stay true while the shutdown message is printed
        // once, as the count in the parent checks.
        if (!h.check_is_terminated() || !h.check_is_terminated()) ::_exit(6);
        // A second registration clears what was recorded.
        CrashHandler().register_signals({SIGTERM});
        if (CrashHandler::received_signal()) ::_exit(7);
      },
      seconds(20));
  EXPECT_EQ(end.exit_code, 0) << end.err;
  EXPECT_EQ(count(end.err, "Received SIGINT (pid="), 1u) << end.err;
  EXPECT_EQ(count(end.err, "), shutting down."), 1u) << end.err;
  EXPECT_NE(end.err.find("SIGUSR1 is not handled by vorn, skipping native thread backtraces\n"
                         "Logging backtraces for 0 threads\n"),
            std::string::npos)
      << end.err;
}

TEST(CrashHandler, ReinstallWithoutRegisterIsRefused) {
  const ChildEnd end = run_dying_child(
      [] {
        try {
          // Status 0 needs an Error with the expected text. A call that does not throw, or an
          // Error with other words, gives 1, and another exception type ends in the 98 of
          // run_dying_child().
          CrashHandler::reinstall_after_fork(true, nullptr);
        } catch (const Error& e) {
          if (std::string_view(e.what()).find("crash handler registered before the fork") != std::string_view::npos)
            ::_exit(0);
        }
        ::_exit(1);
      },
      seconds(10));
  EXPECT_EQ(end.exit_code, 0) << end.err;
}

// Together with the main thread the 99 workers make a hundred. Worker 50 blocks SIGUSR1 and so
// cannot answer, which tests that one silent thread costs a time limit but not the answers of the
// others.
TEST(RuntimeDebug, HundredThreadsInTwoChunksAndASilentOne) {
  const ChildEnd end = run_dying_child(
      [] {
        install_thread_tracer();
        std::atomic<bool> done{false};
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 99; ++i) {
          threads.emplace_back([&, i] {
            if (i == 50) {
              sigset_t set;
              sigemptyset(&set);
              sigaddset(&set, SIGUSR1);
              ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
            }
            // Counted only after the mask is set, so the dump cannot start while worker 50 still
            // accepts the signal.
            ready.fetch_add(1);
            while (!done.load()) std::this_thread::sleep_for(milliseconds(5));
          });
        }
        while (ready.load() < 99) std::this_thread::sleep_for(milliseconds(1));
        // Sanitizers run threads of their own (which block every signal).
        const size_t others = infra::get_current_process_tids().size() - 1;
        ::dprintf(STDERR_FILENO, "others=%zu\n", others);
        log_all_backtraces();
        done = true;
        for (auto& t : threads) t.join();
      },
      seconds(30));
  ASSERT_EQ(end.exit_code, 0) << end.err;
  const std::string& e = end.err;
  const size_t others = std::stoul(e.substr(e.find("others=") + 7));
  ASSERT_GE(others, 99u);
  EXPECT_NE(e.find(fmt::format("Logging backtraces for {} threads\n", others)), std::string::npos) << e;
  EXPECT_EQ(count(e, "Sending SIGUSR1 to thread "), others);
  // Text before the first read holds only the first chunk of 64 signals. With 99 other threads,
  // the remaining 35 are signalled after that chunk has been read.
  EXPECT_EQ(count(e.substr(0, e.find("Reading thread info")), "Sending SIGUSR1 to thread "), 64u);
  const size_t silent = count(e, "Cannot read thread info for tid=");
  // One silent worker plus the threads of a sanitizer, which block every signal. Without a
  // sanitizer `others` is 99, so one thread is silent and 98 report.
  EXPECT_EQ(silent, 1u + (others - 99)) << e;
  EXPECT_EQ(count(e, "Thread info: tid="), others - silent) << e;
  EXPECT_GE(end.took, seconds(5));
}

// Not called anywhere here; only its address is used, to have a known symbol to look up.
__attribute__((noinline)) void a_function_with_a_name() { asm volatile(""); }

TEST(RuntimeDebug, FormatsSymbolsObjectsAndEmptyAnswers) {
  // A zero address ends the list, so an array that starts with zero has no frames, while {own, 0}
  // has exactly one, numbered 0.
  EXPECT_EQ(format_backtrace(std::vector<uint64_t>{0, 0}), "<no frames>\n");
  const auto own = reinterpret_cast<uint64_t>(&a_function_with_a_name);
  const std::string text = format_backtrace(std::vector<uint64_t>{own, 0});
  EXPECT_EQ(text.rfind("   0: ", 0), 0u) << text;
  EXPECT_NE(text.find("a_function_with_a_name"), std::string::npos) << text;
}

}  // namespace
}  // namespace vorn::tracer
