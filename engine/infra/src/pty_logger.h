// Console capture: descriptors 1 and 2 point at a pseudo-terminal's slave side, so writers
// keep their terminal behaviour (colours, progress bars), while the thread "pty_logger"
// turns the master side's bytes into clean text lines for a callback. The process keeps a
// duplicate of the real standard error, exported as VORN_CONSOLE_FD.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/unique_fd.h"
#include "infra/stream_buffer.h"

namespace vorn::infra {

using LineCallback = std::function<void(std::string)>;

// The terminal filter and line splitter of the reader thread.
class PtyReader {
 public:
  // A line is delivered once it holds this many bytes, even without a line break (cut
  // before a UTF-8 character that would straddle the limit).
  static constexpr size_t kMaxLine = 65536;
  // An escape sequence must end within this many bytes of its escape byte; one that does
  // not is dropped up to there and the bytes after it are read as text.
  static constexpr size_t kMaxSequence = 4096;

  explicit PtyReader(LineCallback on_line) : on_line_(std::move(on_line)) {}

  // openpty with 24 rows and 80 columns: (master, slave). Throws IoError (kind Other).
  static std::pair<UniqueFd, UniqueFd> create_pty();

  // Consumes every complete piece of the unconsumed bytes; an unfinished escape sequence at
  // the end is left for the next fill.
  void process_data(StreamBuffer& buffer);

  // Finishes the current line: delivered unless empty or only escape sequences since the
  // last break.
  void emit_newline();

  // The reader thread's loop: ends on end of file, EIO (every slave copy closed), a read
  // error (logged), or a byte or hang-up on `stop`, after draining what the master has
  // queued at that moment.
  static void read_loop(UniqueFd master, UniqueFd stop, LineCallback on_line);

 private:
  // Length of the escape sequence at the start of `s` once handled, or 0 when it is not
  // complete yet.
  size_t handle_escape(const uint8_t* s, size_t avail);
  void append_plain(const uint8_t* s, size_t n);
  void append_text(std::string_view text);
  void cut_long_line();

  std::string line_;
  bool line_start_ = false;
  LineCallback on_line_;
};

class PtyLogger {
 public:
  // Sets TERM=xterm-256color, opens the pseudo-terminal, starts the reader, points 1 and 2
  // at the slave and exports VORN_CONSOLE_FD. On failure everything is undone: 1 and 2 are
  // put back first, then descriptors are closed and the reader is stopped.
  static std::unique_ptr<PtyLogger> create(LineCallback on_line);

  // Puts 1 and 2 back, stops the reader (after it drained what was queued) and joins it.
  // The saved duplicates stay open so VORN_CONSOLE_FD remains valid.
  ~PtyLogger();

  PtyLogger(const PtyLogger&) = delete;
  PtyLogger& operator=(const PtyLogger&) = delete;

  int saved_stdout() const { return saved_stdout_; }
  int saved_stderr() const { return saved_stderr_; }

 private:
  PtyLogger() = default;
  static void stop_reader(UniqueFd& stop_write, std::thread& reader);

  std::thread reader_;
  UniqueFd slave_;
  UniqueFd stop_write_;
  int saved_stdout_ = -1;
  int saved_stderr_ = -1;
  pid_t owner_pid_ = 0;  // a forked child must not join the parent's thread
};

}  // namespace vorn::infra
