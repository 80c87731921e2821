#include "run/testing/scripted_forker.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/keep_forever.h"
#include "base/log.h"
#include "run/vassal_protocol.h"

namespace vorn::run::testing {

ScriptedForker::ScriptedForker(ChildSetup child_setup) : child_setup_(std::move(child_setup)), pid_(::getpid()) {}

namespace {

// A thread of ours can drop the last reference to the forker (the master's vassal thread holds
// one): it cannot join itself, and it ends right after.
void join_unless_current(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id())
    t.detach();
  else
    t.join();
}

}  // namespace

ScriptedForker::~ScriptedForker() {
  std::lock_guard lock(mu_);
  if (::getpid() != pid_) {
    // Inherited handles of threads that do not exist here: never join nor destroy them.
    for (auto& t : threads_) keep_forever_ptr(new std::thread(std::move(t)));
    return;
  }
  for (auto& t : threads_) join_unless_current(t);
}

int32_t ScriptedForker::fork(std::string process_label, std::optional<std::string> worker_name,
                             std::string process_kind, std::optional<db::RestartEvent> prev_restart,
                             std::optional<db::Span> span, bool reinstrument) {
  ForkCall call{std::string(process_label), std::move(worker_name), std::string(process_kind),
                prev_restart ? std::optional(db::restart_reason_text(prev_restart->reason)) : std::nullopt,
                span ? std::optional(span->type) : std::nullopt, reinstrument};
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
  }
  const pid_t pid = ::getpid();
  const auto tid = static_cast<pid_t>(::syscall(SYS_gettid));
  if (tid != pid) {
    log::event(log::Level::Warning, kLogTarget,
               "fork() called off the main thread — child's PR_SET_PDEATHSIG will fire on this thread's exit, not on "
               "the process's",
               {{"tid", std::to_string(tid)}, {"pid", std::to_string(pid)}, {"child_slug", call.process_label}});
  }
  const pid_t child = ::fork();
  if (child < 0) throw io_error_from_errno(errno, "fork");
  if (child > 0) return child;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died between fork and prctl: then no signal would ever come.
  if (::getppid() != pid) ::_exit(1);
  if (!call.process_label.empty() && child_setup_) child_setup_(call);
  return 0;
}

void ScriptedForker::run_in_thread(std::string name, std::function<void()> body) {
  std::lock_guard lock(mu_);
  thread_names_.push_back(name);
  threads_.emplace_back([name, body = std::move(body)] {
    // The kernel keeps 15 bytes of a thread name.
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    body();
  });
}

void ScriptedForker::join_threads() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (::getpid() != pid_) return;
    threads.swap(threads_);
  }
  for (auto& t : threads) join_unless_current(t);
}

std::vector<ForkCall> ScriptedForker::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> ScriptedForker::thread_names() const {
  std::lock_guard lock(mu_);
  return thread_names_;
}

}  // namespace vorn::run::testing
