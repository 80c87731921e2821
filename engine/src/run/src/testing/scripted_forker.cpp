#include "run/testing/scripted_forker.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>

#include "base/keep_forever.h"
#include "base/log.h"
#include "run/vassal_protocol.h"

namespace vorn::run::testing {

namespace {

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer (GCC 12) keeps the threads that were running at a fork in the child's
// thread registry, under their pthread_t. glibc hands the child's first new threads the
// stacks of exactly those threads (they head its stack cache), so a new thread gets the
// pthread_t of a dead one, and its join or detach dies in the sanitizer ("dup thread with
// used id", exit 66). The child parks one thread per inherited thread, which takes those
// stacks and never ends; threads the child starts later get fresh ones.
size_t running_threads() {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

void park_inherited_stacks(size_t n) {
  sigset_t all, old;
  sigfillset(&all);
  // Signals for the process reach its own threads, not the parked ones.
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  for (size_t i = 0; i < n; ++i) {
    pthread_t t;
    (void)::pthread_create(
        &t, nullptr,
        [](void*) -> void* {
          for (;;) ::pause();
        },
        nullptr);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}
#endif

}  // namespace

ScriptedForker::ScriptedForker(ChildSetup child_setup) : child_setup_(std::move(child_setup)), pid_(::getpid()) {}

ScriptedForker::~ScriptedForker() {
  std::lock_guard lock(mu_);
  if (::getpid() != pid_) {
    // Inherited handles of threads that do not exist here: never join nor destroy them.
    for (auto& t : threads_) keep_forever_ptr(new std::thread(std::move(t)));
    return;
  }
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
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
#if defined(__SANITIZE_THREAD__)
  const size_t others = running_threads() - 1;
#endif
  const pid_t child = ::fork();
  if (child < 0) throw io_error_from_errno(errno, "fork");
  if (child > 0) return child;
#if defined(__SANITIZE_THREAD__)
  park_inherited_stacks(others);
#endif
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
  for (auto& t : threads)
    if (t.joinable()) t.join();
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
