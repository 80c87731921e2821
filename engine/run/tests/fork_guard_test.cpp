// Forked children that unwind end with the guard's status and its log line; a normal end
// logs nothing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "base/log.h"
#include "run/fork_guard.h"
#include "run/testing/scripted_forker.h"

namespace vorn::run {
namespace {

using namespace std::chrono;

std::atomic<int> g_flushes{0};
void count_flush(nanoseconds timeout) {
  if (timeout == kForkGuardFlush) g_flushes.fetch_add(1);
  // Tell the parent through the exit path: a marker on stderr.
  static const char kMark[] = "flushed\n";
  (void)!::write(2, kMark, sizeof kMark - 1);
}

struct ChildResult {
  int status = -1;
  std::string stderr_text;
  double seconds = 0;
};

// Runs `work` in a child forked through the scripted forker, with the child's stderr
// captured.
ChildResult run_child(const std::function<void()>& work) {
  int pipefd[2];
  EXPECT_EQ(::pipe(pipefd), 0);
  testing::ScriptedForker forker;
  const auto start = steady_clock::now();
  const int32_t pid = forker.fork("forked_test", std::nullopt, "worker", std::nullopt, std::nullopt, false);
  if (pid == 0) {
    ::dup2(pipefd[1], 2);
    ::close(pipefd[0]);
    // Log lines to this descriptor 2, whatever an earlier test in this process installed (the
    // tracer's console writes to its own copy of the original one).
    log::set_sink(nullptr);
    work();
    ::_exit(0);
  }
  ::close(pipefd[1]);
  ChildResult r;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) r.stderr_text.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  r.seconds = duration<double>(steady_clock::now() - start).count();
  EXPECT_TRUE(WIFEXITED(status)) << status;
  r.status = WEXITSTATUS(status);
  return r;
}

void throw_deep(int n) {
  if (n == 0) throw std::runtime_error("test body failed");
  throw_deep(n - 1);
}

TEST(ForkGuard, UnwindingChildExitsWithTheGuardsStatus) {
  set_fork_guard_flush(count_flush);
  for (int status : {7, 3, 9}) {
    SCOPED_TRACE(status);
    ChildResult r = run_child([status] {
      try {
        ForkGuard guard(status);
        throw_deep(3);
      } catch (...) {
        // The guard ended the process before this handler could run.
        ::_exit(100);
      }
    });
    EXPECT_EQ(r.status, status);
    EXPECT_LT(r.seconds, 7.0);
    const std::string line =
        "ForkGuard: child process did not exit normally, forcing exit(" + std::to_string(status) + ")\n";
    EXPECT_NE(r.stderr_text.find(line), std::string::npos) << r.stderr_text;
    EXPECT_NE(r.stderr_text.find("  0: "), std::string::npos) << "backtrace frames:\n" << r.stderr_text;
    EXPECT_NE(r.stderr_text.find("flushed\n"), std::string::npos);
  }
  set_fork_guard_flush(nullptr);
}

TEST(ForkGuard, NormalEndLogsNothing) {
  ChildResult r = run_child([] {
    ForkGuard guard(7);
    ::_exit(0);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.stderr_text.find("ForkGuard"), std::string::npos) << r.stderr_text;
}

}  // namespace
}  // namespace vorn::run
