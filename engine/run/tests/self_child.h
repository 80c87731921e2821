// Cases that need a process of their own (no tracer, switchboard or fork handlers made yet, a
// configured tracer, an inherited environment): the test program re-runs itself with one test
// selected and VORN_RUN_CHILD set; that test skips itself everywhere else.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dying_child.h"

extern char** environ;

namespace vorn::run::testing {

inline constexpr const char* kChildVar = "VORN_RUN_CHILD";

// True in the re-run program; a child test starts with
// `if (!in_child_case()) GTEST_SKIP() << "run by ...";`.
inline bool in_child_case() { return ::getenv(kChildVar) != nullptr; }

using tracer::testing::ChildEnd;  // its `err` holds standard output and error here

// Runs the test `suite_dot_name` of this program in a new process with `env` added to the
// environment; killed after `limit`.
inline ChildEnd run_child_case(const std::string& suite_dot_name, const std::map<std::string, std::string>& env = {},
                               std::chrono::seconds limit = std::chrono::seconds(120)) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<std::string> args{self, "--gtest_filter=" + suite_dot_name};
  std::map<std::string, std::string> vars = env;
  vars[kChildVar] = "1";
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv(*e);
    if (!vars.contains(kv.substr(0, kv.find('=')))) envs.push_back(kv);
  }
  for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  char path[] = "/tmp/vorn_run_child_XXXXXX";
  const int fd = ::mkstemp(path);
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fd);
  return tracer::testing::reap_child(pid, path, t0, limit);
}

// Expects the child case to have passed (and to have run, not skipped).
inline void expect_child_passed(const ChildEnd& end) {
  EXPECT_FALSE(end.timed_out) << end.err;
  EXPECT_EQ(end.exit_code, 0) << end.err;
  EXPECT_NE(end.err.find("[  PASSED  ] 1 test"), std::string::npos) << end.err;
}

}  // namespace vorn::run::testing
