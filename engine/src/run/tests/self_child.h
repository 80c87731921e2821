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

extern char** environ;

namespace vorn::run::testing {

inline constexpr const char* kChildVar = "VORN_RUN_CHILD";

// True in the re-run program; a child test starts with
// `if (!in_child_case()) GTEST_SKIP() << "run by ...";`.
inline bool in_child_case() { return ::getenv(kChildVar) != nullptr; }

struct ChildEnd {
  int exit_code = -1;  // when it exited
  int signal = 0;      // when a signal ended it
  bool timed_out = false;
  std::string output;  // standard output and error
};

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
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fd);
  ChildEnd end;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int st = 0;
  for (;;) {
    if (::waitpid(pid, &st, WNOHANG) == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      end.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!end.timed_out) {
    if (WIFEXITED(st)) end.exit_code = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) end.signal = WTERMSIG(st);
  }
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  end.output = ss.str();
  ::unlink(path);
  return end;
}

// Expects the child case to have passed (and to have run, not skipped).
inline void expect_child_passed(const ChildEnd& end) {
  EXPECT_FALSE(end.timed_out) << end.output;
  EXPECT_EQ(end.exit_code, 0) << end.output;
  EXPECT_NE(end.output.find("[  PASSED  ] 1 test"), std::string::npos) << end.output;
}

}  // namespace vorn::run::testing
