// A background thread that serves one client connection (acknowledgements, incoming
// messages, queued sends) while the caller uses the `BgClient` handle. A `Flusher` makes the
// thread write out what is queued, from any thread or a crash path.
#pragma once

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include "hub/transport.h"

namespace vorn::hub {

namespace bg_detail {
using Result = std::variant<ReadResult, std::exception_ptr>;
struct Channels {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<Bytes, bool>> requests;
  std::deque<Result> results;
  bool client_gone = false;  // the BgClient side dropped its ends
  bool thread_gone = false;  // the thread ended
  // Readable while a result waits or the thread has ended (an eventfd, changed under `mu`),
  // so a caller's poll wakes on the peer's message as on its other descriptors.
  int ready_fd = -1;
  void mark_ready();      // under mu
  void settle_ready();    // under mu, after a result was taken
};
}  // namespace bg_detail

class Flusher {
 public:
  Flusher(int fd, uint32_t pid) : fd_(fd), pid_(pid) {}
  ~Flusher();
  Flusher(Flusher&& o) noexcept : fd_(std::exchange(o.fd_, -1)), pid_(o.pid_) {}
  Flusher& operator=(Flusher&&) = delete;
  // 0, or the system error number. No allocation, no lock. In a forked child: ESRCH (the
  // thread is not there).
  int flush() const;

 private:
  int fd_;
  uint32_t pid_;
};

class BgClient final : public ClientConn {
 public:
  static std::unique_ptr<BgClient> create(std::unique_ptr<FdClientConn> conn, ThreadHandler handler);
  ~BgClient() override;
  BgClient(const BgClient&) = delete;
  BgClient& operator=(const BgClient&) = delete;

  void send(Bytes message, bool flush) override;
  ReadResult read(std::optional<nanoseconds> timeout) override;
  void shutdown() override;
  Flusher get_flusher() const;
  // Readable while `read` would not wait: a result waits, or the connection's thread has
  // ended. Owned by the client; -1 once it is shut down.
  int ready_fd() const override { return ch_ ? ch_->ready_fd : -1; }

  // How often the wait for the master's first reply reports on standard error.
  static inline nanoseconds hello_wait_report = std::chrono::seconds(10);

 private:
  BgClient() = default;
  [[noreturn]] void fail_used_after_close() const;

  std::shared_ptr<bg_detail::Channels> ch_;
  std::unique_ptr<std::thread> thread_;
  int wake_fd_ = -1;
  int wake_rx_ = -1;
  uint32_t pid_ = 0;
};

}  // namespace vorn::hub
