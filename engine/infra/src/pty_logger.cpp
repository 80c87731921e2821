#include "infra/pty_logger.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/error.h"
#include "base/fmt_util.h"
#include "base/log.h"
#include "base/utf8.h"

namespace vorn::infra {

namespace {

constexpr uint8_t kEsc = 27;
constexpr uint8_t kBel = 7;

// Index of the first LF, CR or ESC in [s, s+n), or n: sixteen bytes per step with SSE2,
// eight with a word trick elsewhere (a byte equal to one of the three sets the high bit of
// its lane; the lowest set lane is exact).
[[gnu::always_inline]] inline size_t find_special(const uint8_t* s, size_t n) {
  size_t i = 0;
#ifdef __SSE2__
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i esc = _mm_set1_epi8(static_cast<char>(kEsc));
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)), _mm_cmpeq_epi8(v, esc));
    auto mask = static_cast<uint32_t>(_mm_movemask_epi8(hit));
    if (mask != 0) return i + static_cast<size_t>(std::countr_zero(mask));
  }
#else
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, s + i, 8);
    uint64_t m = has_zero(w ^ (kOnes * '\n')) | has_zero(w ^ (kOnes * '\r')) | has_zero(w ^ (kOnes * kEsc));
    if (m != 0) return i + static_cast<size_t>(std::countr_zero(m)) / 8;
  }
#endif
  for (; i < n; ++i)
    if (s[i] == '\n' || s[i] == '\r' || s[i] == kEsc) return i;
  return n;
}

bool is_cursor_or_mode_final(uint8_t f) {
  return (f >= 'A' && f <= 'H') || f == 'f' || f == 'h' || f == 'l' || f == 's' || f == 'u';
}

void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

}  // namespace

std::pair<UniqueFd, UniqueFd> PtyReader::create_pty() {
  int master = -1;
  int slave = -1;
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = 80;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0)
    throw IoError(IoErrorKind::Other, std::strerror(errno));
  set_cloexec(master);
  set_cloexec(slave);
  return {UniqueFd(master), UniqueFd(slave)};
}

void PtyReader::emit_newline() {
  if (!line_start_ && !line_.empty()) {
    on_line_(utf8_lossy(line_));
    line_.clear();
  }
  line_start_ = true;
}

void PtyReader::cut_long_line() {
  while (line_.size() >= kMaxLine) {
    // A character that would straddle the cut moves whole to the next piece; decided from
    // the bytes before the cut only, so it does not depend on how reads split the input.
    size_t cut = kMaxLine;
    size_t lead = cut - 1;
    while (lead > cut - 4 && (static_cast<uint8_t>(line_[lead]) & 0xC0) == 0x80) --lead;
    const auto b = static_cast<uint8_t>(line_[lead]);
    const size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (lead + len > cut) cut = lead;
    on_line_(utf8_lossy(std::string_view(line_).substr(0, cut)));
    line_.erase(0, cut);
  }
}

[[gnu::always_inline]] inline void PtyReader::append_plain(const uint8_t* s, size_t n) {
  if (n == 0) return;
  line_start_ = false;
  if (line_.size() + n < kMaxLine) [[likely]] {
    line_.append(reinterpret_cast<const char*>(s), n);
    return;
  }
  while (n > 0) {
    size_t take = std::min(n, kMaxLine - std::min(line_.size(), kMaxLine) + 1);
    line_.append(reinterpret_cast<const char*>(s), take);
    s += take;
    n -= take;
    cut_long_line();
  }
}

[[gnu::always_inline]] inline void PtyReader::append_text(std::string_view text) {
  line_.append(text);
  if (line_.size() >= kMaxLine) [[unlikely]]
    cut_long_line();
}

size_t PtyReader::handle_escape(const uint8_t* s, size_t avail) {
  // Only the sequence's first kMaxSequence bytes decide; past that it is dropped.
  const size_t limit = std::min(avail, kMaxSequence);
  if (limit < 2) return 0;
  const uint8_t kind = s[1];
  switch (kind) {
    case '(':
    case ')':
      if (limit < 3) return 0;
      if (s[2] == 'B' || s[2] == '0') append_text({reinterpret_cast<const char*>(s), 3});
      return 3;
    case '7':
    case '8': return 2;
    case 'D':
    case 'E':
    case 'M': emit_newline(); return 2;
    case '[': {
      size_t i = 2;
      while (i < limit && !(s[i] >= '@' && s[i] <= '~')) ++i;
      if (i == limit) return avail >= kMaxSequence ? kMaxSequence : 0;
      const uint8_t final_byte = s[i];
      const std::string_view seq(reinterpret_cast<const char*>(s), i + 1);
      if (final_byte == 'm') {
        append_text(seq);
      } else if (final_byte == 'J' || final_byte == 'K') {
        emit_newline();
      } else if (!is_cursor_or_mode_final(final_byte)) {
        std::string text = "{UNKNOWN_ESCAPE: ";
        append_debug_str(text, utf8_lossy(seq));
        text += '}';
        append_text(text);
      }
      return i + 1;
    }
    case ']': {
      for (size_t i = 2; i < limit; ++i) {
        if (s[i] == kBel) return i + 1;
        if (s[i] == kEsc && i + 1 < limit && s[i + 1] == '\\') return i + 2;
      }
      return avail >= kMaxSequence ? kMaxSequence : 0;
    }
    default: {
      std::string text = "{UNKNOWN_ESC_";
      utf8_append(text, static_cast<char32_t>(kind));
      text += '}';
      append_text(text);
      return 2;
    }
  }
}

void PtyReader::process_data(StreamBuffer& buffer) {
  std::span<const uint8_t> in = buffer.unconsumed();
  const uint8_t* s = in.data();
  const size_t n = in.size();
  size_t pos = 0;
  while (pos < n) {
    size_t next = pos + find_special(s + pos, n - pos);
    append_plain(s + pos, next - pos);
    pos = next;
    if (pos == n) break;
    if (s[pos] != kEsc) {
      emit_newline();
      ++pos;
      continue;
    }
    size_t used = handle_escape(s + pos, n - pos);
    if (used == 0) break;  // completed by the next fill
    pos += used;
  }
  buffer.consume(pos);
}

void PtyReader::read_loop(UniqueFd master, UniqueFd stop, LineCallback on_line) {
  PtyReader reader(std::move(on_line));
  StreamBuffer buffer;
  int last_errno = 0;
  size_t read_limit = SIZE_MAX;  // while draining: the bytes still queued at the stop request
  auto read_master = [&](std::span<uint8_t> out) {
    ssize_t n = ::read(master.get(), out.data(), std::min(out.size(), read_limit));
    if (n < 0) last_errno = errno;
    if (n > 0 && read_limit != SIZE_MAX) read_limit -= static_cast<size_t>(n);
    return n;
  };
  // One fill and filter step; false when the loop should end.
  auto serve = [&]() -> bool {
    try {
      buffer.fill(read_master);
    } catch (const IoError& e) {
      if (e.code() == IoErrorKind::WouldBlock || e.code() == IoErrorKind::Interrupted) return true;
      if (e.code() == IoErrorKind::UnexpectedEof || last_errno == EIO) return false;
      log::warn("infra", "Error reading from PTY: {}", e);
      return false;
    }
    reader.process_data(buffer);
    return true;
  };
  for (;;) {
    pollfd fds[2] = {{master.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log::warn("infra", "Error reading from PTY: {}", io_error_from_errno(errno, "poll"));
      return;
    }
    if (fds[1].revents != 0) {
      // Stop requested: take only what is queued now, so a writer that never pauses cannot
      // keep the reader (and the owner joining it) alive.
      int queued = 0;
      if (::ioctl(master.get(), FIONREAD, &queued) != 0 || queued < 0) queued = 0;
      read_limit = static_cast<size_t>(queued);
      while (read_limit > 0 && serve()) {
      }
      return;
    }
    if (fds[0].revents != 0 && !serve()) return;
  }
}

PtyLogger::~PtyLogger() {
  slave_.reset();
  ::dup2(saved_stdout_, 1);
  ::dup2(saved_stderr_, 2);
  if (::getpid() != owner_pid_) {
    // A forked child has no reader thread; the inherited handle must not be joined or
    // destroyed, so it is leaked on purpose.
    new std::thread(std::move(reader_));
    return;
  }
  stop_reader(stop_write_, reader_);
}

void PtyLogger::stop_reader(UniqueFd& stop_write, std::thread& reader) {
  // A byte as well as the close: a forked child may still hold the write end open. Sent
  // without SIGPIPE: the reader may have ended already (every slave copy closed).
  uint8_t byte = 0;
  (void)!::send(stop_write.get(), &byte, 1, MSG_NOSIGNAL);
  stop_write.reset();
  if (reader.joinable()) reader.join();
}

std::unique_ptr<PtyLogger> PtyLogger::create(LineCallback on_line) {
  ::setenv("TERM", "xterm-256color", 1);
  std::pair<UniqueFd, UniqueFd> pty = PtyReader::create_pty();
  UniqueFd master = std::move(pty.first);
  UniqueFd slave = std::move(pty.second);
  // The stop pipe is a socket pair so that the stop byte can be sent without SIGPIPE.
  int pipe_fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipe_fds) != 0) throw io_error_from_errno(errno, "pipe");
  UniqueFd stop_read(pipe_fds[0]);
  UniqueFd stop_write(pipe_fds[1]);
  std::thread reader([m = std::move(master), s = std::move(stop_read), cb = std::move(on_line)]() mutable {
    pthread_setname_np(pthread_self(), "pty_logger");
    PtyReader::read_loop(std::move(m), std::move(s), std::move(cb));
  });

  // On failure 1 and 2 go back first, so nothing is left writing into a terminal that
  // nobody reads; then the slave closes and the stop pipe ends the reader.
  int saved_out = -1;
  int saved_err = -1;
  auto fail = [&](int err) {
    if (saved_out >= 0) ::dup2(saved_out, 1), ::close(saved_out);
    if (saved_err >= 0) ::dup2(saved_err, 2), ::close(saved_err);
    slave.reset();
    stop_reader(stop_write, reader);
    return io_error_from_errno(err, "redirecting the console");
  };
  if ((saved_out = ::fcntl(1, F_DUPFD_CLOEXEC, 0)) < 0) throw fail(errno);
  if (::dup2(slave.get(), 1) < 0) throw fail(errno);
  // Not close-on-exec: children write the console there (VORN_CONSOLE_FD).
  if ((saved_err = ::dup(2)) < 0) throw fail(errno);
  if (::dup2(slave.get(), 2) < 0) throw fail(errno);
  if (::setenv("VORN_CONSOLE_FD", std::to_string(saved_err).c_str(), 1) != 0) throw fail(errno);

  std::unique_ptr<PtyLogger> logger(new PtyLogger());
  logger->reader_ = std::move(reader);
  logger->slave_ = std::move(slave);
  logger->stop_write_ = std::move(stop_write);
  logger->saved_stdout_ = saved_out;
  logger->saved_stderr_ = saved_err;
  logger->owner_pid_ = ::getpid();
  return logger;
}

}  // namespace vorn::infra
