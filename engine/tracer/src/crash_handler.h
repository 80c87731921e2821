// Crash and termination signals. The handler only records the signal in process-wide words
// and waits (at most 5 s) while the telemetry sender thread, which polls them, closes the
// open spans and writes everything; then the signal takes its default action, so the
// process ends as if it had not been caught.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vorn::tracer {

// Runs first inside the signal handler: must be async-signal-safe.
using CrashCallback = void (*)(int sig, siginfo_t* info, void* context);

// Whether the signal is one of SIGILL, SIGABRT, SIGBUS, SIGSEGV.
bool is_crash_signal(int sig);
// SIGTERM, SIGSEGV...; none for a number without a conventional name.
std::optional<std::string_view> signal_name(int sig);

// The process-wide words the handler writes and the sender thread reads.
namespace crash_state {
int32_t received_signal();
uintptr_t fault_addr();
bool terminate_on_signal();
void set_sender_finished();
bool sender_finished();
// The sender thread's loop starts (true) or ends (false): a termination signal caught while
// none runs is not waited for, as nothing would write its rows.
void note_sender_running(bool running);
}  // namespace crash_state

// Ends the calling process by `sig`'s default action (default disposition, unblocked,
// raised again); if the process is still alive afterwards, `_exit(128 + sig)`, so a parent
// never reads the death as success.
[[noreturn]] void die_by_signal(int sig);

class CrashHandler {
 public:
  // The first call installs the handler for `signals` (remembering the previous actions)
  // and the fork hook; every call resets the recorded signal, fault address, the
  // finished/terminate flags and the callback. Gives the calling thread an alternate signal
  // stack when it has none, so a stack overflow still reaches the handler.
  void register_signals(const std::vector<int>& signals);
  // In a forked child: installs the handler again for the signals registered before the
  // fork. Throws vorn::Error "crash handler registered before the fork" in a process that
  // never registered.
  static void reinstall_after_fork(bool terminate, CrashCallback callback);

  static std::optional<int> received_signal();
  static std::optional<std::string_view> received_signal_name();
  // Whether a signal was received; the first true answer of this handler is logged.
  bool check_is_terminated();
  // A worker's test run was interrupted: flushes telemetry and, when a signal is behind it,
  // lets the signal take its default action.
  void handle_signaled(std::string_view who);

 private:
  std::atomic<bool> reported_{false};
};

// Installs the handler for each signal (failures are reported on stderr and skipped);
// returns the previous actions. Exposed for tests.
std::vector<std::pair<int, struct sigaction>> install_crash_handler(const std::vector<int>& signals);

// Resets each registered signal to its default action; runs in every forked child.
void crash_atfork_child();

}  // namespace vorn::tracer
