// The console side of the logger: one line per log row, written with one write to a private
// duplicate of the terminal descriptor, so that console capture does not swallow it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/time_fmt.h"
#include "db/telemetry.h"

namespace vorn::tracer {

// The line of a row: dim time (local "%Y-%m-%d %H:%M:%S.mmm " with `logger_abs`, else the
// time since process start), "{name}.t{tid:<7}" in 15 columns, the slug in 30, then the
// coloured level, target, message and attributes; ends with a line feed.
std::string console_line(const db::Log& row, std::string_view name, int32_t tid, bool logger_abs, UtcTime now);

// The descriptor behind the console: a duplicate of VORN_CONSOLE_FD's number when that is
// a valid one, else of standard error. `console_fd` is the variable's value (nullopt when
// absent or not UTF-8). Bad values are reported once on standard error.
int open_console_fd(std::optional<std::string_view> console_fd);

// The line without its colour codes (ESC [ ... m).
std::string strip_colors(std::string_view line);

// Whether the console writes colour codes: not when NO_COLOR is set (non-empty) nor when
// standard error is no terminal. The first process of a run decides and leaves the answer
// in VORN_CONSOLE_COLOR for the processes it starts, whose console is a pipe to it.
bool console_colors();

class ConsoleOutput {
 public:
  // The process's console, made on first use from the environment.
  static ConsoleOutput& get_default();
  explicit ConsoleOutput(int fd, bool colors = true) : fd_(fd), colors_(colors) {}
  // The whole line in one write under the lock; errors are ignored.
  void write_line(std::string_view line);
  int fd() const { return fd_; }
  // Held across fork() so that a child never inherits it held by another thread.
  void lock_for_fork() { mu_.lock(); }
  void unlock_after_fork() { mu_.unlock(); }

 private:
  std::mutex mu_;
  int fd_;
  bool colors_;
};

// Straight to descriptor 2, continuing after partial writes: no stdio lock, which a thread
// of the parent may have held at a fork.
void write_stderr(std::string_view text);

}  // namespace vorn::tracer
