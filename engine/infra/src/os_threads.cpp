/*
 * Lists the process's own kernel threads from /proc and signals a single thread through raw system
 * calls. An unexpected listing fails a check, whereas a failed signal is just logged.
 */
#include "infra/os_threads.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "base/error.h"
#include "base/fmt_util.h"
#include "base/log.h"

namespace vorn::infra {

int32_t gettid() { return static_cast<int32_t>(::syscall(SYS_gettid)); }

std::vector<uint32_t> get_current_process_tids() {
  // Only our own process's listing is read here; Linux always has it.
  DIR* dir = opendir("/proc/self/task");
  check(dir != nullptr, "cannot open /proc/self/task");
  std::vector<uint32_t> tids;
  for (;;) {
    // readdir returns null both at the end and on error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    dirent* e = readdir(dir);
    if (e == nullptr) {
      check(errno == 0, "cannot read /proc/self/task");
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    uint32_t tid = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), tid);
    // from_chars stops at the first non-digit, so "12x" would pass as 12 without the end pointer
    // test.
    check(ec == std::errc() && p == name.data() + name.size(), "thread id in /proc/self/task is not a number");
    tids.push_back(tid);
  }
  closedir(dir);
  return tids;
}

void send_signal_to_thread(int32_t pid, int32_t tid, int32_t signal) {
  if (::syscall(SYS_tgkill, pid, tid, signal) != 0) {
    IoError e = io_error_from_errno(errno, "tgkill");
    log::warn("infra", "Cannot send signal to thread {}: {}", tid, e);
  }
}

}  // namespace vorn::infra
