#include "test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace vorn::hub::test {

int listen_loopback(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 64);
  // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads back
  // which.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

std::string loopback_addr(uint16_t port) { return fmt::format("127.0.0.1:{}", port); }

CutProxy::CutProxy(uint16_t target_port, size_t cut_after, bool stall)
    : target_(target_port), cut_after_(cut_after), stall_(stall) {
  listener_ = listen_loopback(port_);
  thread_ = std::thread([this] { run(); });
}

CutProxy::~CutProxy() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

void CutProxy::run() {
  pollfd lp{listener_, POLLIN, 0};
  while (!stop_ && ::poll(&lp, 1, 50) == 0) {
  }
  if (stop_) return;
  const int c = ::accept(listener_, nullptr, nullptr);
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(target_);
  ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  char buf[4096];
  bool stalled = false;
  while (!stop_) {
    // Once stalled, the client is polled for no events, yet POLLHUP and POLLERR are still
    // reported; want is then 0, recv returns 0 and the loop ends.
    pollfd fds[2] = {{c, static_cast<short>(stalled ? 0 : POLLIN), 0}, {s, POLLIN, 0}};
    if (::poll(fds, 2, 50) <= 0) continue;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      size_t want = sizeof buf;
      // With cut_after_ at 5000, a full read of 4096 leaves at most 904 for the next, so the count
      // lands on the limit and the subtraction can't wrap.
      if (cut_after_ != 0) want = std::min(want, cut_after_ - forwarded_.load());
      const ssize_t n = ::recv(c, buf, want, 0);
      if (n <= 0) break;
      ::send(s, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      forwarded_ += static_cast<size_t>(n);
      if (cut_after_ != 0 && forwarded_ >= cut_after_) {
        if (!stall_) break;
        stalled = true;
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      ::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
    }
  }
  ::close(c);
  ::close(s);
}

RelayProxy::RelayProxy(uint16_t target_port, bool start_now) : target_(target_port) {
  listener_ = listen_loopback(port_);
  if (start_now) start();
}

void RelayProxy::start() { acceptor_ = std::thread([this] { accept_loop(); }); }

RelayProxy::~RelayProxy() {
  stop_ = true;
  // The acceptor goes first, so no pair or pump is added after this. The shutdowns then wake pumps
  // blocked in recv, and descriptors are closed only after the joins, or a reused number could
  // reach a running pump.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (auto& p : pairs_) {
      ::shutdown(p->client, SHUT_RDWR);
      ::shutdown(p->server, SHUT_RDWR);
    }
  }
  for (auto& t : threads_) t.join();
  for (auto& p : pairs_) {
    ::close(p->client);
    ::close(p->server);
  }
  ::close(listener_);
}

void RelayProxy::cut(int64_t after) {
  std::lock_guard lock(mu_);
  for (auto& p : pairs_) {
    // A later call can shorten a budget but not lengthen it: 300 stays 300 under cut(1000).
    if (!p->cut) p->budget = std::min<int64_t>(p->budget.load(), after);
  }
}

void RelayProxy::blackout(std::chrono::milliseconds d) {
  // Set before the connections drop, so that a client that reconnects at once is already refused.
  refuse_until_ns_ = (std::chrono::steady_clock::now() + d).time_since_epoch().count();
  std::lock_guard lock(mu_);
  for (auto& p : pairs_) {
    if (p->cut.exchange(true)) continue;
    ++cuts_;
    ::shutdown(p->client, SHUT_RDWR);
    ::shutdown(p->server, SHUT_RDWR);
  }
}

void RelayProxy::accept_loop() {
  while (!stop_) {
    pollfd lp{listener_, POLLIN, 0};
    if (::poll(&lp, 1, 20) <= 0) continue;
    const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    if (std::chrono::steady_clock::now().time_since_epoch().count() < refuse_until_ns_.load()) {
      ::close(c);
      continue;
    }
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(target_);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(c);
      ::close(s);
      continue;
    }
    auto p = std::make_shared<Pair>();
    p->client = c;
    p->server = s;
    ++accepted_;
    std::lock_guard lock(mu_);
    pairs_.push_back(p);
    threads_.emplace_back([this, p] { pump(p, true); });
    threads_.emplace_back([this, p] { pump(p, false); });
  }
}

void RelayProxy::pump(std::shared_ptr<Pair> p, bool upstream) {
  const int from = upstream ? p->client : p->server;
  const int to = upstream ? p->server : p->client;
  char buf[16384];
  while (true) {
    const ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n <= 0) break;
    // A budget of 100 and a read of 250 pass 100 bytes and leave -150; the other direction then
    // finds a negative budget and passes 0. A read that uses the budget up exactly still passes
    // whole.
    const int64_t before = p->budget.fetch_sub(n);
    const int64_t pass = std::min<int64_t>(n, std::max<int64_t>(before, 0));
    for (ssize_t off = 0; off < pass;) {
      const ssize_t w = ::send(to, buf + off, static_cast<size_t>(pass - off), MSG_NOSIGNAL);
      if (w <= 0) break;
      off += w;
    }
    if (pass < n) {
      // Either pump or blackout() may get here first; the exchange counts the cut once.
      if (!p->cut.exchange(true)) ++cuts_;
      break;
    }
  }
  // Either side ending (or the cut) ends both.
  ::shutdown(p->client, SHUT_RDWR);
  ::shutdown(p->server, SHUT_RDWR);
}

}  // namespace vorn::hub::test
