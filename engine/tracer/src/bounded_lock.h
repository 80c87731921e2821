// Taking a context lock with a time limit, for threads that must not hang on a lock a stuck
// thread holds.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>

namespace vorn::tracer {

// Polls try_lock rather than try_lock_for: the thread sanitizer of GCC 12 does not follow
// pthread_mutex_clocklock and then reports the unlock as one of an unlocked mutex.
template <class Mutex>
bool lock_within(std::unique_lock<Mutex>& lock, std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (lock.try_lock()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace vorn::tracer
