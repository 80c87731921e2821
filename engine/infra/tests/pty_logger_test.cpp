// Console capture on a real pseudo-terminal. Each test runs in a forked child, so the test
// runner's descriptors 1 and 2 stay put; the child reports failures through a pipe.
#include "infra/pty_logger.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"

namespace vorn::infra {
namespace {

int g_report_fd = -1;

[[noreturn]] void child_fail(const char* what, int line) {
  std::string msg = std::string(what) + " (line " + std::to_string(line) + ")";
  (void)!::write(g_report_fd, msg.data(), msg.size());
  _exit(1);
}
#define CHILD_CHECK(cond) \
  if (!(cond)) child_fail(#cond, __LINE__)

// Runs `body` in a child whose stdout is a pipe the child itself can read back; a child
// that hangs is ended by SIGALRM after `seconds`.
template <class Fn>
void run_in_child(Fn body, unsigned seconds = 20) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    g_report_fd = report[1];
    alarm(seconds);
    body();
    _exit(0);
  }
  close(report[1]);
  std::string msg;
  char buf[512];
  ssize_t n;
  while ((n = read(report[0], buf, sizeof buf)) > 0) msg.append(buf, static_cast<size_t>(n));
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) : "") << " " << msg;
}

struct Collected {
  std::mutex mu;
  std::vector<std::string> lines;
  LineCallback callback() {
    return [this](std::string l) {
      std::lock_guard lock(mu);
      lines.push_back(std::move(l));
    };
  }
  // Waits until `n` lines arrived (or 10 s passed) and returns them.
  std::vector<std::string> wait_for(size_t n) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(mu);
        if (lines.size() >= n) return lines;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mu);
    return lines;
  }
};

// Identity of what a descriptor points at.
std::pair<dev_t, ino_t> identity(int fd) {
  struct stat st {};
  fstat(fd, &st);
  return {st.st_dev, st.st_ino};
}

void write_all(int fd, std::string_view s) { (void)!::write(fd, s.data(), s.size()); }

TEST(PtyLogger, CapturesOutputOfTheProcessAndItsChildrenAndRestoresOnDrop) {
  run_in_child([] {
    int out[2];
    CHILD_CHECK(pipe(out) == 0);
    CHILD_CHECK(dup2(out[1], 1) == 1);
    auto before_out = identity(1);
    auto before_err = identity(2);
    Collected got;
    {
      auto logger = PtyLogger::create(got.callback());
      CHILD_CHECK(std::string(getenv("TERM")) == "xterm-256color");
      CHILD_CHECK(std::atoi(getenv("VORN_CONSOLE_FD")) == logger->saved_stderr());
      CHILD_CHECK(identity(logger->saved_stderr()) == before_err);
      CHILD_CHECK(isatty(1) && isatty(2));
      write_all(1, "hello\r\nwor");
      write_all(1, "ld\n\x1b[2K\x1b[31mred\x1b[0m\n");
      write_all(2, "err\n");
      pid_t grandchild = fork();
      if (grandchild == 0) {
        write_all(1, "from grandchild\n");
        _exit(0);
      }
      waitpid(grandchild, nullptr, 0);
      auto lines = got.wait_for(5);
      CHILD_CHECK(lines.size() == 5);
      CHILD_CHECK(lines[0] == "hello");
      CHILD_CHECK(lines[1] == "world");
      CHILD_CHECK(lines[2] == "\x1b[31mred\x1b[0m");
      CHILD_CHECK(lines[3] == "err");
      CHILD_CHECK(lines[4] == "from grandchild");
    }
    CHILD_CHECK(identity(1) == before_out);
    CHILD_CHECK(identity(2) == before_err);
    write_all(1, "after\n");
    char buf[16] = {};
    CHILD_CHECK(read(out[0], buf, sizeof buf) == 6 && std::string(buf) == "after\n");
    CHILD_CHECK(fcntl(std::atoi(getenv("VORN_CONSOLE_FD")), F_GETFD) >= 0);  // stays open
    std::lock_guard lock(got.mu);
    CHILD_CHECK(got.lines.size() == 5);
  });
}

// A grandchild that writes without pause into the terminal must not keep the drop waiting.
TEST(PtyLogger, DropReturnsWhileAChildWritesNonStop) {
  run_in_child(
      [] {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        std::atomic<size_t> lines{0};
        pid_t writer;
        {
          // A slow consumer (like one shipping each line) keeps the terminal always readable.
          auto logger = PtyLogger::create([&](std::string) {
            ++lines;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
          });
          writer = fork();
          if (writer == 0) {
            close(g_report_fd);  // the runner waits for the report pipe to close
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            std::string spam(100, 's');
            spam += '\n';
            while (::write(1, spam.data(), spam.size()) > 0) {
            }
            _exit(0);
          }
          while (lines < 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }  // SIGALRM ends the child here if the drop hangs
        kill(writer, SIGKILL);
        waitpid(writer, nullptr, 0);
        CHILD_CHECK(lines >= 100);
      },
      10);
}

// When creation fails after descriptor 1 already points at the terminal, 1 and 2 are put
// back and nothing stays open.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST(PtyLogger, FailureAfterRedirectingPutsTheConsoleBack) {
  // Sanitizer runtimes probe memory through a pipe of their own, which fails once every
  // descriptor is taken.
  if (kSanitized) GTEST_SKIP() << "needs all descriptors to itself";
  run_in_child([] {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    close(devnull);
    auto before_out = identity(1);
    auto before_err = identity(2);
    // Leave exactly five free descriptors: the terminal (2), the stop pipe (2) and the saved
    // standard output; saving standard error, after 1 was redirected, is the one that fails.
    rlimit lim{64, 64};
    CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &lim) == 0);
    std::vector<int> fillers;
    for (int fd; (fd = dup(0)) >= 0;) fillers.push_back(fd);
    CHILD_CHECK(fillers.size() >= 5);
    for (int i = 0; i < 5; ++i) {
      close(fillers.back());
      fillers.pop_back();
    }
    bool failed = false;
    try {
      auto logger = PtyLogger::create([](std::string) {});
    } catch (const IoError&) {
      failed = true;
    }
    CHILD_CHECK(failed);
    CHILD_CHECK(identity(1) == before_out);
    CHILD_CHECK(identity(2) == before_err);
    int free_fds = 0;
    for (int fd; (fd = dup(0)) >= 0;) ++free_fds;
    CHILD_CHECK(free_fds == 5);  // nothing leaked
  });
}

}  // namespace
}  // namespace vorn::infra
