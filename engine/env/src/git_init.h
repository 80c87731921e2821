// libgit2's one-time start, and starting it ahead of need.
#pragma once

#include <thread>

namespace vorn::env::git {

// Starts libgit2 on the first call; later calls do nothing, and a call made while another
// thread starts it waits for that start.
void ensure_init();

// Runs ensure_init on a thread of its own while the caller goes on, and waits for that thread
// when it goes out of scope. libgit2's start parses the system's CA bundle for its HTTPS
// transport (some 12 ms, which the engine never uses), so a process that will open a
// repository can spend that time beside work of its own. Keep the scope to work that changes
// no environment variable (libgit2 reads some as it starts) and forks nothing but
// `posix_spawn`: the thread is gone once the scope ends.
class StartAhead {
 public:
  StartAhead();
  ~StartAhead();
  StartAhead(const StartAhead&) = delete;
  StartAhead& operator=(const StartAhead&) = delete;

 private:
  std::thread thread_;
};

}  // namespace vorn::env::git
