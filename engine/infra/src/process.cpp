#include "infra/process.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "base/error.h"
#include "base/fast_rand.h"

namespace vorn::infra {

namespace {

// 0 until read. Changes only from 0 to the pid, or in the single-threaded child after fork.
std::atomic<int32_t> g_current_pid{0};
std::once_flag g_fork_handlers_once;

}  // namespace

int32_t get_current_pid() {
  int32_t pid = g_current_pid.load(std::memory_order_relaxed);
  if (pid != 0) [[likely]]
    return pid;
  register_fork_handlers();
  pid = static_cast<int32_t>(getpid());
  g_current_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

void register_fork_handlers() {
  std::call_once(g_fork_handlers_once, [] {
    int rc = pthread_atfork(nullptr, nullptr, &init_forked_child);
    check(rc == 0, "pthread_atfork failed");
  });
}

void init_forked_child() {
  auto pid = static_cast<int32_t>(getpid());
  g_current_pid.store(pid, std::memory_order_relaxed);
  fast_rand::reseed(fast_rand::next_u64() ^ static_cast<uint64_t>(static_cast<uint32_t>(pid)));
}

}  // namespace vorn::infra
