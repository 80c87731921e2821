/*
 * Moves one client connection onto a thread of its own and gives the owner a handle that talks to
 * it through two queues. A send puts a message in `requests` and, when it is to be flushed, writes
 * a byte to a pipe the thread polls beside the connection; what the thread reads, and the errors
 * it meets, come back through `results`, a condition variable and an eventfd. One mutex in
 * `Channels` guards the queues and the end flags. Shutting down queues an empty message as the
 * close mark, wakes the thread and joins it before the descriptors are closed.
 */
#include "hub/bg_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <utility>

#include "hub/peer_link.h"
#include "infra/process.h"

namespace vorn::hub {

namespace {

using bg_detail::Channels;
using bg_detail::Result;

uint32_t current_pid() { return static_cast<uint32_t>(infra::get_current_pid()); }

// One wake byte; a full pipe already holds a wake-up.
int write_wake(int fd) {
  const uint8_t b = 1;
  // The error comes back as a number, not an exception, because `Flusher::flush` promises no
  // allocation.
  while (true) {
    if (::write(fd, &b, 1) == 1) return 0;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return 0;
    return errno;
  }
}

// Lives on the background thread's stack, so its own members need no lock; what it shares with the
// `BgClient` is reached through `ch_` and its mutex.
class ClientThread {
 public:
  ClientThread(std::shared_ptr<Channels> ch, std::unique_ptr<FdClientConn> conn, ThreadHandler handler, int wake_rx)
      : ch_(std::move(ch)), conn_(std::move(conn)), handler_(std::move(handler)), wake_rx_(wake_rx) {
    max_wait_ = handler_.max_wait.value_or(std::chrono::seconds(1));
    next_tick_ = Clock::now() + (handler_.tick ? handler_.tick->second : nanoseconds::zero());
  }

  void run() {
    while (true) {
      const Instant now = Clock::now();
      Instant wake = conn_->next_wake(now);
      if (handler_.tick) wake = std::min(wake, next_tick_);
      wake = std::min(wake, now + max_wait_);
      // After an error the connection's descriptor rests for max_wait, so one that keeps
      // reporting an error does not spin this thread.
      const bool rest = now < rest_until_;
      if (rest) wake = std::min(wake, rest_until_);
      // Rounded up: with 0.4 ms left, rounding down would give 0 and the loop would spin until the
      // wake time came.
      const auto ms = wake > now ? std::chrono::ceil<std::chrono::milliseconds>(wake - now).count() : 0;
      // poll ignores a descriptor of -1, so during a rest the wake pipe is still served and sends
      // and shutdown go through.
      pollfd fds[2] = {{wake_rx_, POLLIN, 0}, {rest ? -1 : conn_->as_fd(), POLLIN, 0}};
      const int r = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(ms, INT_MAX)));
      if (r < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        log::error(kLogTarget, "Unexpected websocket poll error: {}", errno_text(err));
        report(std::make_exception_ptr(Error::io(io_error_from_errno(err, ""))));
        continue;
      }
      const bool woken = fds[0].revents != 0;

      // Read on each round outside a rest, whatever poll said about the descriptor: a connection
      // may hold bytes in its own buffer, and `DirectSocketConn::read` also writes out frames that
      // are due.
      if (!rest) {
        try {
          bool ended = false;
          while (true) {
            auto res = conn_->read(nanoseconds::zero());
            if (res.kind == ReadResult::Kind::Messages) {
              if (handler_.on_message) {
                for (auto& m : res.messages) handler_.on_message(std::move(m));
              } else if (!push(std::move(res))) {
                return;
              }
            } else if (res.kind == ReadResult::Kind::Timeout) {
              break;
            } else {
              // The end is queued before the thread stops, so the owner reads it as a normal
              // result before any "thread disconnected" error.
              push(std::move(res));
              ended = true;
              break;
            }
          }
          if (ended) return;
        } catch (...) {
          // An exception thrown by `on_message` lands here too and is reported like a transport
          // error; the loop goes on after the rest.
          report(std::current_exception());
        }
      }

      if (woken) {
        // The pipe is emptied before the requests are taken, and `send` queues before it writes
        // its byte. A request that misses this batch therefore leaves its byte in the pipe and
        // wakes the next poll; the other order could swallow that byte.
        uint8_t buf[64];
        while (true) {
          const ssize_t n = ::read(wake_rx_, buf, sizeof buf);
          if (n > 0) continue;
          if (n < 0 && errno == EINTR) continue;
          break;  // would block, or end
        }
      }

      std::vector<std::pair<Bytes, bool>> batch;
      bool close = false;
      {
        std::lock_guard lock(ch_->mu);
        while (!ch_->requests.empty()) {
          auto req = std::move(ch_->requests.front());
          ch_->requests.pop_front();
          // An empty message is the close mark; `send` refuses empty messages, so the two cannot
          // be confused.
          if (req.first.empty()) {
            close = true;
            break;
          }
          batch.push_back(std::move(req));
        }
        if (batch.empty() && !close && ch_->client_gone) {
          log::error(kLogTarget, "cannot read msg to send from bg client send channel");
          close = true;
        }
      }
      // A `Flusher` writes a byte without a request, so a wake means "flush what is queued": three
      // unflushed sends get the flags false, false, true, and the last one carries the others out.
      if (woken && !batch.empty()) batch.back().second = true;
      for (size_t i = 0; i < batch.size(); ++i) {
        try {
          conn_->send(std::move(batch[i].first), batch[i].second);
        } catch (...) {
          const auto err = std::current_exception();
          // The message is in the link already; the rest is queued behind it, unflushed,
          // before the caller hears of the error.
          for (size_t j = i + 1; j < batch.size(); ++j) {
            try {
              conn_->send(std::move(batch[j].first), false);
            } catch (...) {
            }
          }
          report(err);
          // The inner loop has already moved the remaining messages into the connection, so going
          // on here would send moved-from ones.
          break;
        }
      }
      if (close) {
        // Comes after the batch, so messages queued ahead of the close mark reach the connection
        // first.
        conn_->shutdown();
        return;
      }
      if (handler_.tick && Clock::now() >= next_tick_) {
        handler_.tick->first();
        // Counted from the end of the callback, so a slow tick delays the next one instead of
        // causing a burst. An exception from the callback leaves `run` and ends the thread.
        next_tick_ = Clock::now() + handler_.tick->second;
      }
    }
  }

 private:
  bool push(Result r) {
    std::lock_guard lock(ch_->mu);
    if (ch_->client_gone) return false;
    ch_->results.push_back(std::move(r));
    ch_->mark_ready();
    ch_->cv.notify_all();
    return true;
  }

  void report(std::exception_ptr e) {
    log::error(kLogTarget, "bg client: transport err: {}; reconnecting", error_chain(e));
    try {
      std::rethrow_exception(e);
    } catch (const Error& he) {
      // An error without an I/O kind is wrapped as I/O `Other`, so `read` rethrows it as a
      // transport error; other exceptions pass through unchanged.
      if (!he.io_kind()) e = std::make_exception_ptr(Error::io(IoErrorKind::Other, he.message()));
    } catch (...) {
    }
    push(e);
    rest_until_ = Clock::now() + max_wait_;
  }

  std::shared_ptr<Channels> ch_;
  std::unique_ptr<FdClientConn> conn_;
  ThreadHandler handler_;
  int wake_rx_;
  nanoseconds max_wait_;
  Instant next_tick_;
  Instant rest_until_{};
};

}  // namespace

namespace bg_detail {

void Channels::mark_ready() {
  if (ready_fd < 0) return;
  const uint64_t one = 1;
  while (::write(ready_fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// One read sets the eventfd's counter back to zero however many marks were added: after three
// results it stands at 3 and is cleared when the third is taken. Once the thread has ended it
// stays readable, so pollers keep noticing.
void Channels::settle_ready() {
  if (ready_fd < 0 || !results.empty() || thread_gone) return;
  uint64_t v = 0;
  while (::read(ready_fd, &v, sizeof v) < 0 && errno == EINTR) {
  }
}

}  // namespace bg_detail

Flusher::~Flusher() {
  if (fd_ >= 0) ::close(fd_);
}

int Flusher::flush() const {
  // A forked child shares the pipe with its parent, so a byte written there would wake the
  // parent's thread.
  if (current_pid() != pid_) return ESRCH;
  return write_wake(fd_);
}

std::unique_ptr<BgClient> BgClient::create(std::unique_ptr<FdClientConn> conn, ThreadHandler handler) {
  std::vector<Bytes> first;
  // With a message callback, the first reply is awaited here on the caller's thread and handed out
  // through `read`; messages after it go to the callback. Without one, nothing is awaited.
  if (handler.on_message) {
    const Instant start = Clock::now();
    while (first.empty()) {
      auto res = conn->read(hello_wait_report);  // an error propagates; conn and handler go with it
      if (res.kind == ReadResult::Kind::Messages) {
        first = std::move(res.messages);
      } else if (res.kind == ReadResult::Kind::Timeout) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
        std::fprintf(stderr, "VORN: still waiting for the hello reply from master (%llds)\n",
                     static_cast<long long>(secs));
      } else {
        throw Error::generic("conn closed before hello reply", nullptr);
      }
    }
  }
  std::unique_ptr<BgClient> c(new BgClient());
  c->ch_ = std::make_shared<Channels>();
  int fds[2];
  check(::pipe2(fds, O_CLOEXEC) == 0, "failed to create bg client wake pipe");
  // The write end must not block a sender when the pipe is full, and the read end must not block
  // the thread's drain loop when it is empty.
  for (int fd : fds) {
    const int flags = fcntl(fd, F_GETFL);
    check(flags >= 0, "failed to get bg client wake pipe flags");
    check(fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0, "failed to set bg client wake pipe non-blocking");
  }
  c->wake_rx_ = fds[0];
  c->wake_fd_ = fds[1];
  c->ch_->ready_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  check(c->ch_->ready_fd >= 0, "failed to create bg client ready descriptor");
  c->pid_ = current_pid();
  if (!first.empty()) {
    c->ch_->results.push_back(ReadResult::of(std::move(first)));
    c->ch_->mark_ready();
  }
  // The thread holds its own reference to the channels, while the pipe stays the client's and is
  // closed after the join.
  auto ch = c->ch_;
  const int rx = c->wake_rx_;
  try {
    c->thread_ = std::make_unique<std::thread>([ch, conn = std::move(conn), handler = std::move(handler), rx]() mutable {
      ClientThread t(ch, std::move(conn), std::move(handler), rx);
      try {
        t.run();
      } catch (const std::exception& e) {
        log::error(kLogTarget, "Bg client thread panicked: {}", e.what());
      } catch (...) {
        log::error(kLogTarget, "Bg client thread panicked: {}", "(non-string panic payload)");
      }
      std::lock_guard lock(ch->mu);
      // Reached however `run` ended, so a caller blocked in `read` is released.
      ch->thread_gone = true;
      ch->mark_ready();
      ch->cv.notify_all();
    });
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
  return c;
}

BgClient::~BgClient() { shutdown(); }

void BgClient::fail_used_after_close() const {
  log::error(kLogTarget, "BgClient used after the client was closed");
  throw Error::io(IoErrorKind::Other, "bg client thread disconnected");
}

void BgClient::send(Bytes message, bool flush) {
  check(!message.empty(), "BgClient::send received empty Bytes");
  if (current_pid() != pid_) throw Error::io(IoErrorKind::Other, "bg client used in a forked child");
  try {
    check_message_len(message.size());
  } catch (const IoError& e) {
    throw Error::io(e);
  }
  bool ended = false;
  {
    std::lock_guard lock(ch_->mu);
    if (ch_->thread_gone || !thread_) {
      // fall through to the error outside the lock
      ended = thread_ != nullptr;
    } else {
      ch_->requests.emplace_back(std::move(message), flush);
      // Emptiness is the sign that the message was queued, so it is set explicitly and not left to
      // the moved-from state.
      message = Bytes();
    }
  }
  if (!message.empty()) {
    // The other end closed the connection (a master that ended its run): a disconnect, as a
    // read would see it, not a misuse of a client already shut down.
    if (ended) throw Error::io(IoErrorKind::UnexpectedEof, "the connection has ended");
    fail_used_after_close();
  }
  // Without a flush no byte is written; the thread finds the message when its current poll ends,
  // which `max_wait_` bounds.
  if (flush) {
    if (const int err = write_wake(wake_fd_); err != 0) {
      log::error(kLogTarget, "send wake failed: {}", errno_text(err));
      throw Error::io(io_error_from_errno(err, ""));
    }
  }
}

ReadResult BgClient::read(std::optional<nanoseconds> timeout) {
  if (current_pid() != pid_) throw Error::io(IoErrorKind::Other, "bg client used in a forked child");
  std::unique_lock lock(ch_->mu);
  auto ready = [this] { return !ch_->results.empty() || ch_->thread_gone; };
  if (!timeout) {
    ch_->cv.wait(lock, ready);
  } else if (timeout->count() <= 0) {
    // A poll looks without waiting: a timed wait whose deadline has passed still sleeps in
    // the kernel for the timer slack (tens of microseconds), which a worker pays per test.
    if (!ready()) return ReadResult::timeout();
  } else if (!ch_->cv.wait_for(lock, *timeout, ready)) {
    return ReadResult::timeout();
  }
  // Results left by an ended thread are handed out first; this point means the queue is empty and
  // no more will come.
  if (ch_->results.empty()) {
    lock.unlock();
    fail_used_after_close();
  }
  Result r = std::move(ch_->results.front());
  ch_->results.pop_front();
  ch_->settle_ready();
  lock.unlock();
  if (auto* e = std::get_if<std::exception_ptr>(&r)) std::rethrow_exception(*e);
  return std::move(std::get<ReadResult>(r));
}

void BgClient::shutdown() {
  if (!thread_) return;
  if (current_pid() != pid_) {
    // The thread exists only in the parent: close our descriptors, leave the rest alone.
    (void)thread_.release();  // never destroy an inherited joinable thread
    ::close(wake_fd_);
    ::close(wake_rx_);
    wake_fd_ = wake_rx_ = -1;
    // The eventfd is the parent's too: this copy of the channels must not touch it.
    ::close(std::exchange(ch_->ready_fd, -1));
    return;
  }
  {
    std::lock_guard lock(ch_->mu);
    // Queued directly, since `send` refuses an empty message.
    ch_->requests.emplace_back(Bytes(), false);
  }
  write_wake(wake_fd_);
  thread_->join();
  thread_.reset();
  {
    std::lock_guard lock(ch_->mu);
    ch_->client_gone = true;
    ch_->thread_gone = true;
    ::close(std::exchange(ch_->ready_fd, -1));
  }
  ::close(wake_fd_);
  ::close(wake_rx_);
  wake_fd_ = wake_rx_ = -1;
}

Flusher BgClient::get_flusher() const {
  // A duplicate keeps the `Flusher` from writing to a descriptor number that was closed with the
  // client and since reused.
  const int fd = ::fcntl(wake_fd_, F_DUPFD_CLOEXEC, 0);
  check(fd >= 0, "failed to dup bg client wake pipe");
  return Flusher(fd, pid_);
}

}  // namespace vorn::hub
