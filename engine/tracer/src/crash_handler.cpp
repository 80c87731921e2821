#include "tracer/crash_handler.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "env/services_outage.h"
#include "infra/process.h"
#include "tracer/console.h"
#include "tracer/final_write.h"
#include "tracer/runtime_debug.h"
#include "tracer/tele_message.h"
#include "tracer/tele_sender.h"
#include "tracer/tracer.h"

namespace vorn::tracer {

namespace {

// Plain words: the handler writes them without locks; lock-free atomics are signal-safe.
std::atomic<int32_t> g_received_signal{0};
std::atomic<uintptr_t> g_fault_addr{0};
std::atomic<bool> g_terminate_on_signal{false};
// 0 or 1; a futex word, so that the handler sleeps until the sender thread is done.
std::atomic<uint32_t> g_sender_finished{0};
// Asked to stop (not a crash): a request under way to a stalled daemon ends by then, so the
// sender reaches its last write, which has a budget of its own. A debugging console instead
// ships every row and backtrace, bounded only by the handler's wait.
constexpr std::chrono::milliseconds kStopRequestTime{500};
constexpr std::chrono::seconds kLastWriteTime{1};
// Sender threads whose loop runs (one in a process; tests run several).
std::atomic<int32_t> g_senders_running{0};
std::atomic<CrashCallback> g_crash_callback{nullptr};

// What was installed before, per signal; set once, read by the handler without a lock.
struct PrevAction {
  int sig = 0;
  struct sigaction act {};
};
constexpr size_t kMaxSignals = 32;
constexpr uint8_t kDebugConsoleLevel = 10;  // the console level --vorn-debug sets

// Whether the console shows debugging (or no tracer is set up). Two atomic loads: signal-safe.
bool console_debugging() {
  const Tracer* t = Tracer::current();
  return t == nullptr || t->console_level() <= kDebugConsoleLevel;
}

// Whether `sig` asks the process to stop (no crash) with a console that does not debug: then
// the services get only a bounded moment (kStopRequestTime, kLastWriteTime). Signal-safe.
bool bounded_stop(int sig) { return !is_crash_signal(sig) && !console_debugging(); }
std::array<PrevAction, kMaxSignals> g_prev{};
std::atomic<size_t> g_prev_count{0};
std::atomic<bool> g_prev_set{false};
std::once_flag g_install_once;

void mark_sender_finished() noexcept {
  g_sender_finished.store(1, std::memory_order_release);
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_sender_finished), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
            0);
}

void wake_finished_waiters() noexcept {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_sender_finished), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
            0);
}

// Sleeps until the sender thread finished its final write, at most 5 s; for a termination
// signal (`crash` false) only while a sender thread runs. Async-signal-safe.
void wait_sender_finished(bool crash) noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t until = (static_cast<int64_t>(now.tv_sec) + 5) * 1'000'000'000 + now.tv_nsec;
  while (g_sender_finished.load(std::memory_order_acquire) == 0) {
    // No sender thread (the worker closed itself already, or around a fork): nothing would
    // write the rows. A crash still waits, for a thread restarted after a fork.
    if (!crash && g_senders_running.load(std::memory_order_acquire) <= 0) return;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t left = until - (static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec);
    if (left <= 0) return;
    const timespec ts{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_sender_finished), FUTEX_WAIT_PRIVATE, 0, &ts, nullptr, 0);
  }
}

// Default disposition, unblocked, raised again. Async-signal-safe.
void take_default_action(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  if (::sigaction(sig, &dfl, nullptr) != 0) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
}

void signal_handler(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (CrashCallback cb = g_crash_callback.load(std::memory_order_acquire)) cb(sig, info, context);
  if ((sig == SIGILL || sig == SIGBUS || sig == SIGSEGV) && info != nullptr) {
    g_fault_addr.store(reinterpret_cast<uintptr_t>(info->si_addr), std::memory_order_relaxed);
  }
  g_received_signal.store(sig, std::memory_order_release);
  // The sender thread looks at the signal now, not at the end of its wait for a message.
  wake_tele_receiver_for_signal();
  if (is_crash_signal(sig) || g_terminate_on_signal.load(std::memory_order_acquire)) {
    // clock_gettime and a lock-free store: both signal-safe
    if (bounded_stop(sig)) env::set_services_deadline(std::chrono::steady_clock::now() + kStopRequestTime);
    wait_sender_finished(is_crash_signal(sig));
    take_default_action(sig);
    errno = saved_errno;
    return;
  }
  if (g_prev_set.load(std::memory_order_acquire)) {
    const size_t n = g_prev_count.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; ++i) {
      if (g_prev[i].sig != sig) continue;
      const struct sigaction& prev = g_prev[i].act;
      if (prev.sa_flags & SA_SIGINFO) {
        if (prev.sa_sigaction != nullptr) {
          errno = saved_errno;
          prev.sa_sigaction(sig, info, context);
        }
      } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler != nullptr) {
        errno = saved_errno;
        prev.sa_handler(sig);
      }
      break;
    }
  }
  errno = saved_errno;
}

bool install_one(int sig, struct sigaction* old) {
  struct sigaction sa {};
  sa.sa_sigaction = signal_handler;
  // SA_ONSTACK: a stack overflow can only run the handler on an alternate stack.
  sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(sig, &sa, old) != 0) {
    write_stderr(fmt::format("Failed to install signal handler for {}: {}\n", sig, strerror(errno)));
    return false;
  }
  return true;
}

// The calling thread gets an alternate signal stack unless it has one. Never freed: the
// thread may take a signal on it at any time.
void ensure_alt_stack() {
  stack_t cur{};
  if (::sigaltstack(nullptr, &cur) != 0) return;
  if (!(cur.ss_flags & SS_DISABLE) && cur.ss_sp != nullptr) return;
  const size_t size = std::max<size_t>(256 * 1024, static_cast<size_t>(SIGSTKSZ) * 4);
  void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = size;
  ss.ss_flags = 0;
  if (::sigaltstack(&ss, nullptr) != 0) ::munmap(mem, size);
}

}  // namespace

bool is_crash_signal(int sig) { return sig == SIGILL || sig == SIGABRT || sig == SIGBUS || sig == SIGSEGV; }

std::optional<std::string_view> signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGCHLD: return "SIGCHLD";
    case SIGCONT: return "SIGCONT";
    case SIGSTOP: return "SIGSTOP";
    case SIGTSTP: return "SIGTSTP";
    case SIGTTIN: return "SIGTTIN";
    case SIGTTOU: return "SIGTTOU";
    case SIGURG: return "SIGURG";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGWINCH: return "SIGWINCH";
    case SIGIO: return "SIGIO";
    case SIGPWR: return "SIGPWR";
    case SIGSYS: return "SIGSYS";
    default: return std::nullopt;
  }
}

namespace crash_state {
int32_t received_signal() { return g_received_signal.load(std::memory_order_acquire); }
uintptr_t fault_addr() { return g_fault_addr.load(std::memory_order_relaxed); }
bool terminate_on_signal() { return g_terminate_on_signal.load(std::memory_order_acquire); }
void set_sender_finished() { mark_sender_finished(); }
bool sender_finished() { return g_sender_finished.load(std::memory_order_acquire) != 0; }
void note_sender_running(bool running) {
  g_senders_running.fetch_add(running ? 1 : -1, std::memory_order_acq_rel);
  if (!running) wake_finished_waiters();
}
}  // namespace crash_state

void die_by_signal(int sig) {
  take_default_action(sig);
  ::_exit(128 + sig);
}

std::vector<std::pair<int, struct sigaction>> install_crash_handler(const std::vector<int>& signals) {
  std::vector<std::pair<int, struct sigaction>> prev;
  for (int sig : signals) {
    struct sigaction old {};
    if (install_one(sig, &old)) prev.emplace_back(sig, old);
  }
  return prev;
}

void crash_atfork_child() {
  if (!g_prev_set.load(std::memory_order_acquire)) return;
  const size_t n = g_prev_count.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(g_prev[i].sig, &dfl, nullptr);
  }
}

void CrashHandler::register_signals(const std::vector<int>& signals) {
  std::call_once(g_install_once, [&] {
    ensure_alt_stack();
    // Recorded before the handler can run, so it always sees the previous actions.
    size_t n = 0;
    for (int sig : signals) {
      if (n == kMaxSignals) break;
      struct sigaction cur {};
      if (::sigaction(sig, nullptr, &cur) != 0) continue;
      g_prev[n++] = PrevAction{sig, cur};
    }
    g_prev_count.store(n, std::memory_order_release);
    g_prev_set.store(true, std::memory_order_release);
    for (const auto& [sig, old] : install_crash_handler(signals)) {
      for (size_t i = 0; i < n; ++i)
        if (g_prev[i].sig == sig) g_prev[i].act = old;
    }
    ::pthread_atfork(nullptr, nullptr, crash_atfork_child);
  });
  g_received_signal.store(0, std::memory_order_release);
  g_fault_addr.store(0, std::memory_order_relaxed);
  g_sender_finished.store(0, std::memory_order_release);
  g_terminate_on_signal.store(false, std::memory_order_release);
  g_crash_callback.store(nullptr, std::memory_order_release);
}

void CrashHandler::reinstall_after_fork(bool terminate, CrashCallback callback) {
  if (!g_prev_set.load(std::memory_order_acquire)) throw Error("crash handler registered before the fork");
  const size_t n = g_prev_count.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i) install_one(g_prev[i].sig, nullptr);
  g_terminate_on_signal.store(terminate, std::memory_order_release);
  g_crash_callback.store(callback, std::memory_order_release);
}

std::optional<int> CrashHandler::received_signal() {
  const int sig = g_received_signal.load(std::memory_order_acquire);
  if (sig == 0) return std::nullopt;
  return sig;
}

std::optional<std::string_view> CrashHandler::received_signal_name() {
  const auto sig = received_signal();
  if (!sig) return std::nullopt;
  return signal_name(*sig);
}

bool CrashHandler::check_is_terminated() {
  if (reported_.load(std::memory_order_acquire)) return true;
  const int sig = g_received_signal.load(std::memory_order_acquire);
  if (sig == 0) return false;
  if (reported_.exchange(true, std::memory_order_acq_rel)) return true;
  const std::string_view name = signal_name(sig).value_or("unknown");
  if (is_crash_signal(sig)) {
    log::error("crash_handler", "Received {} (pid={}), shutting down.", name, infra::get_current_pid());
  } else {
    log::info("crash_handler", "Received {} (pid={}), shutting down.", name, infra::get_current_pid());
    // Asked to stop (Ctrl-C, a CI's SIGTERM), not a crash: every thread's backtrace only when
    // the console shows debugging.
    if (console_debugging()) log_all_backtraces();
  }
  return true;
}

void CrashHandler::handle_signaled(std::string_view who) {
  const int sig = g_received_signal.load(std::memory_order_acquire);
  Tracer* t = Tracer::current();
  if (sig != 0) {
    log::info("crash_handler", "{}: killed by {} (pid={}), flushing and re-raising", who,
              signal_name(sig).value_or("unknown"), infra::get_current_pid());
    if (t != nullptr) t->sender().flush(std::chrono::seconds(5));
    take_default_action(sig);
    return;
  }
  log::warn("crash_handler", "{}: KeyboardInterrupt without OS signal (user code)", who);
  if (t != nullptr) t->sender().flush(std::chrono::seconds(5));
}

}  // namespace vorn::tracer

namespace vorn::tracer {

namespace {

void sleep_seconds(long s) {
  struct timespec ts {s, 0};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void* signal_exit_guard(void* arg) {
  const int sig = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  ::pthread_setname_np(::pthread_self(), "signal_exit_guard");
  sleep_seconds(5);
  mark_sender_finished();
  sleep_seconds(2);
  die_by_signal(sig);
}

}  // namespace

void TeleSender::handle_signals(SendBuffer& buffer, TeleQueue::Rx& rx, KickerTable& kickers) {
  const int sig = g_received_signal.load(std::memory_order_acquire);
  if (sig == 0) return;
  if (!is_crash_signal(sig) && !g_terminate_on_signal.load(std::memory_order_acquire)) return;
  {
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) == 0) {
      ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
      pthread_t th;
      ::pthread_create(&th, &attr, signal_exit_guard, reinterpret_cast<void*>(static_cast<intptr_t>(sig)));
      ::pthread_attr_destroy(&attr);
    }
  }
  try {
    const std::string_view name = signal_name(sig).value_or("unknown");
    const uintptr_t addr = g_fault_addr.load(std::memory_order_relaxed);
    auto frames = close_root_context(5, fmt::format("Killed by {} ({})", name, sig));
    const bool in_test =
        std::any_of(frames.begin(), frames.end(), [](const SpanFrame& f) { return f.span.type == "test"; });
    const int32_t pid = infra::get_current_pid();
    if (is_crash_signal(sig)) {
      if (addr != 0) {
        log::error("tele_sender", "Received signal {} ({}) pid={} fault_addr={:#x}", name, sig, pid, addr);
      } else {
        log::error("tele_sender", "Received signal {} ({}) pid={}", name, sig, pid);
      }
      log_all_backtraces();
    } else if (in_test) {
      // An interrupted test (Ctrl-C, the run's SIGTERM): the user's doing, not a fault; where
      // every thread stood only when the console shows debugging.
      log::debug("tele_sender", "Received signal {} ({}) pid={}", name, sig, pid);
      if (console_debugging()) log_all_backtraces();
    } else {
      log::debug("tele_sender", "Received signal {} ({}) pid={}, exiting", name, sig, pid);
    }
    if (bounded_stop(sig)) env::restart_services_deadline(std::chrono::steady_clock::now() + kLastWriteTime);
    final_write(std::move(frames), buffer, rx, kickers);
  } catch (const std::exception& e) {
    write_stderr(fmt::format("VORN: final write after {} failed: {}\n", sig, e.what()));
  } catch (...) {
  }
  mark_sender_finished();
  sleep_seconds(5);
  // The handler normally ended the process by now; a parent must never read this as success.
  die_by_signal(sig);
}

}  // namespace vorn::tracer
