// Runs a body in a forked child that is expected to die (by a signal or an exit status) and
// collects how it ended, its standard error and how long it took.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace vorn::tracer::testing {

struct ChildEnd {
  int exit_code = -1;  // when it exited
  int signal = 0;      // when a signal ended it
  bool timed_out = false;
  std::string err;
  std::chrono::milliseconds took{0};
};

// Waits for child `pid` started at `t0` (killed after `limit`) and takes its standard error
// from the file `path`, which is removed.
inline ChildEnd reap_child(pid_t pid, const std::string& path, std::chrono::steady_clock::time_point t0,
                           std::chrono::seconds limit) {
  ChildEnd end;
  const auto deadline = t0 + limit;
  int st = 0;
  for (;;) {
    if (::waitpid(pid, &st, WNOHANG) == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      end.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  end.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  if (!end.timed_out) {
    if (WIFEXITED(st)) end.exit_code = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) end.signal = WTERMSIG(st);
  }
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  end.err = ss.str();
  ::unlink(path.c_str());
  // A report of a sanitizer in the child (signal-unsafe calls in a handler, races).
  if (end.err.find("Sanitizer:") != std::string::npos) ADD_FAILURE() << end.err;
  return end;
}

// The child returns from `body` with status 0; after `limit` it is killed (timed_out).
inline ChildEnd run_dying_child(const std::function<void()>& body, std::chrono::seconds limit) {
  char path[] = "/tmp/vorn_dying_child_XXXXXX";
  const int fd = ::mkstemp(path);
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fd, STDERR_FILENO);
    try {
      body();
    } catch (...) {
      ::_exit(98);
    }
    ::_exit(0);
  }
  ::close(fd);
  return reap_child(pid, path, t0, limit);
}

}  // namespace vorn::tracer::testing
