/*
 * Carries peer-link frames over a TCP stream, for the connecting client and for the hub that
 * accepts many of them. The client connects and writes one length-prefixed hello holding its key,
 * link UUID and run secret; after that both ends exchange frames of a fixed header and a body,
 * which `PeerLink` builds and decodes. The hub collects hellos without blocking in `hellos_`, and
 * one that passes the secret check becomes a blocking connection in `clients_`. Its `poll` turns
 * readiness into events, and what a failed send or a late error leaves behind is carried to the
 * next `poll`. The hub takes no lock around this state, so calls on one hub must not overlap.
 */
#include "hub/direct/direct_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/fmt_util.h"
#include "hub/bg_client.h"
#include "hub/receive_wait.h"
#include "infra/process.h"

namespace vorn::hub {

namespace {

// A header with this serial ends the connection: `close_client` writes it and
// `DirectSocketConn::read` answers it with `Closed`.
constexpr uint32_t kCloseSerial = 0xFFFF'FFFFu;
// Asked for on the client's send side and the hub's receive side; the kernel may grant less.
constexpr int kBulkBuffer = 10 * 1024 * 1024;

// Rounds down, so 1.9 ms becomes 1 and 0.5 ms becomes 0. A caller that must not wake early rounds
// up first, as the hub does for hello deadlines.
int to_poll_ms(nanoseconds d) {
  if (d <= nanoseconds::zero()) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

// A socket setting failed: `Generic` with the setting's context and the system error as cause.
[[noreturn]] void fail_setting(int err, const char* context) {
  // The I/O error is thrown and caught so that it is the exception being handled when the
  // `Generic` error is made, and so becomes its cause.
  try {
    throw io_error_from_errno(err, "");
  } catch (...) {
    throw Error::generic(context);
  }
}

void set_opt(int fd, int level, int name, int value, const char* context) {
  if (setsockopt(fd, level, name, &value, sizeof value) != 0) fail_setting(errno, context);
}

void set_timeout(int fd, int name, nanoseconds d, const char* context) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  // The whole seconds are taken off the microseconds: 2.5 s gives `tv_sec` 2 and 2500000 % 1000000
  // = 500000.
  tv.tv_usec = static_cast<suseconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count() % 1000000);
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // 0 would mean "no limit"
  if (setsockopt(fd, SOL_SOCKET, name, &tv, sizeof tv) != 0) fail_setting(errno, context);
}

// An idle connection whose peer has vanished is given up after about 3 + 3 * 2 = 9 seconds: three
// idle, then three unanswered probes two seconds apart. Without `TCP_NODELAY`, small frames could
// be held back to be merged with later ones.
void apply_common(int fd) {
  set_opt(fd, IPPROTO_TCP, TCP_NODELAY, 1, "setting tcp nodelay");
  set_opt(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "setting TCP keepalive");
  set_opt(fd, IPPROTO_TCP, TCP_KEEPIDLE, 3, "setting TCP keepalive");
  set_opt(fd, IPPROTO_TCP, TCP_KEEPINTVL, 2, "setting TCP keepalive");
  set_opt(fd, IPPROTO_TCP, TCP_KEEPCNT, 3, "setting TCP keepalive");
}

void set_nonblocking(int fd, bool on) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

std::string format_sockaddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(a->sin_port));
}

// A numeric "a.b.c.d:port" or "[v6]:port".
std::optional<sockaddr_storage> parse_socket_addr(std::string_view text, socklen_t& len) {
  sockaddr_storage ss{};
  // The last colon separates the port, because a bracketed v6 host has colons of its own. An empty
  // port is refused here.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= text.size()) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so the number stays below 655360 and cannot overflow however long
    // the text is.
    if (port > 65535) return std::nullopt;
  }
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    const std::string h(host.substr(1, host.size() - 2));
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, h.c_str(), &a->sin6_addr) != 1) return std::nullopt;
    len = sizeof(sockaddr_in6);
    return ss;
  }
  const std::string h(host);
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<uint16_t>(port));
  // Numeric hosts only: a host name fails here, as no lookup is done.
  if (inet_pton(AF_INET, h.c_str(), &a->sin_addr) != 1) return std::nullopt;
  len = sizeof(sockaddr_in);
  return ss;
}

// The kinds `read` reports as `Closed`; other failures, such as a receive time-out on a stalled
// frame, are thrown.
bool is_disconnect(IoErrorKind k) {
  return k == IoErrorKind::UnexpectedEof || k == IoErrorKind::ConnectionReset;
}

// The I/O error's own text for a disconnect reason.
std::string reason_of(const Error& e) {
  if (e.io_kind()) {
    std::string_view m = e.message();
    constexpr std::string_view prefix = "IO error: ";
    // The disconnect reason is shown without the wrapper: "IO error: unexpected eof" becomes
    // "unexpected eof".
    if (m.starts_with(prefix)) m.remove_prefix(prefix.size());
    return std::string(m);
  }
  return e.message();
}

}  // namespace

void safe_write_all(int fd, std::span<const uint8_t> bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // `MSG_NOSIGNAL` turns a write to a closed peer into an `EPIPE` error instead of a signal that
    // would end the process. A send may take part of the bytes, hence the loop; after a throw,
    // some of them may already be on the wire.
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw io_error_from_errno(errno, "");
    }
    if (n == 0) throw IoError(IoErrorKind::WriteZero, "write returned 0");
    off += static_cast<size_t>(n);
  }
}

// ---------------------------------------------------------------------------------------------
// DirectSocketConn

DirectSocketConn::DirectSocketConn(int fd, bool strict, std::string name, Uuid process_uuid)
    : fd_(fd), pid_(static_cast<uint32_t>(infra::get_current_pid())) {
  PeerLinkConfig config;
  config.strict = strict;
  peer = PeerLink::create(std::move(name), config, process_uuid, pid_);
}

DirectSocketConn::~DirectSocketConn() {
  if (fd_ >= 0) ::close(fd_);
}

void DirectSocketConn::check_process() const {
  // A forked child shares the socket with its parent; its frames would corrupt the stream.
  if (static_cast<uint32_t>(infra::get_current_pid()) != pid_)
    throw Error::io(IoErrorKind::Other, "connection used in a forked child of the process that opened it");
}

// Overwrites the buffer, so it may be called only once `pos_` has reached `end_`. One call can
// bring in less than a frame or several frames.
size_t DirectSocketConn::fill() {
  while (true) {
    const ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw io_error_from_errno(errno, "");
    }
    if (n == 0) throw IoError(IoErrorKind::UnexpectedEof, "unexpected eof");
    pos_ = 0;
    end_ = static_cast<size_t>(n);
    return end_;
  }
}

void DirectSocketConn::read_exact(uint8_t* dst, size_t n) {
  while (n > 0) {
    if (pos_ == end_) {
      // A large remainder goes straight to its destination, saving a copy. This is done with the
      // buffer empty, or buffered bytes would be overtaken, and it asks for no more than `n`, so
      // the next frame stays in the socket.
      if (n >= buf_.size()) {
        const ssize_t got = ::recv(fd_, dst, n, 0);
        if (got < 0) {
          if (errno == EINTR) continue;
          throw io_error_from_errno(errno, "");
        }
        if (got == 0) throw IoError(IoErrorKind::UnexpectedEof, "unexpected eof");
        dst += got;
        n -= static_cast<size_t>(got);
        continue;
      }
      fill();
    }
    const size_t take = std::min(n, end_ - pos_);
    std::memcpy(dst, buf_.data() + pos_, take);
    pos_ += take;
    dst += take;
    n -= take;
  }
}

void DirectSocketConn::read_body(std::vector<uint8_t>& body, size_t n) {
  // The buffer grows as bytes arrive, so a length claimed by the peer allocates nothing it
  // has not sent.
  constexpr size_t kStep = size_t{1} << 20;
  body.clear();
  while (body.size() < n) {
    const size_t at = body.size();
    // The step is 1 MiB or the size so far, whichever is larger: a 10 MiB body grows to 1, 2, 4, 8
    // and then 10 MiB. Doubling keeps the number of reallocations low.
    const size_t chunk = std::min(n - at, std::max(kStep, at));
    body.resize(at + chunk);
    read_exact(body.data() + at, chunk);
  }
}

void DirectSocketConn::send(Bytes message, bool flush) {
  check_process();
  try {
    check_message_len(message.size());
  } catch (const IoError& e) {
    throw Error::io(e);
  }
  // Queued before any write, so if the write fails the message is already in the link. Without
  // `flush` it stays there until a later flush, `read` or `shutdown` writes it out.
  peer.queue(std::move(message));
  if (!flush) return;
  // A frame carries at most kMaxFrameContent; the rest goes in the following frames.
  while (auto frame = peer.get_outbound()) {
    try {
      safe_write_all(fd_, *frame);
    } catch (const IoError& e) {
      throw Error::io(e);
    }
  }
}

ReadResult DirectSocketConn::read(std::optional<nanoseconds> timeout) {
  check_process();
  // -1 waits without limit. The time-out bounds each wait, not the whole call: a frame that yields
  // no messages starts another one.
  int ms = -1;
  if (timeout) {
    const auto count = std::chrono::duration_cast<std::chrono::milliseconds>(*timeout).count();
    check(count <= INT_MAX, "read time-out beyond a signed 32-bit millisecond count");
    ms = static_cast<int>(std::max<int64_t>(count, 0));
  }
  while (true) {
    // Checked on each pass, so a link that a frame has just broken raises its error before the
    // next wait.
    if (const auto& broken = peer.broken()) throw Error::io(IoErrorKind::InvalidData, *broken);
    while (auto frame = peer.get_outbound()) {
      try {
        safe_write_all(fd_, *frame);
      } catch (const IoError& e) {
        // A peer that has gone may still have sent data first, so these two errors do not end the
        // read; the socket is read on until it reports the end itself.
        if (e.code() != IoErrorKind::ConnectionReset && e.code() != IoErrorKind::BrokenPipe) throw Error::io(e);
        log::debug(kLogTarget, "conn flush failed ({}); draining remaining inbound", e);
        break;
      }
    }
    // Bytes already in the buffer are invisible to poll; waiting with some left could stall on a
    // frame that is here.
    if (pos_ == end_) {
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, ms);
      if (r == 0) return ReadResult::timeout();
      if (r < 0) {
        // A signal counts as a time-out, which gives control back to the caller.
        if (errno == EINTR) return ReadResult::timeout();
        throw Error::from_errno(errno);
      }
      // POLLERR, POLLHUP and POLLNVAL go on to the read, which reports what happened.
    }
    std::array<uint8_t, kFrameHeaderLen> header;
    try {
      // Blocks until the header is whole, even when the time-out is zero; on the hub's sockets the
      // receive time-out bounds this.
      read_exact(header.data(), header.size());
    } catch (const IoError& e) {
      if (is_disconnect(e.code())) return ReadResult::closed();
      throw Error::io(e);
    }
    const FrameHeader h = FrameHeader::parse(header);
    // Looked at before the length, as `close_client` sends a header with nothing behind it.
    if (h.serial == kCloseSerial) return ReadResult::closed();
    if (h.body_len > max_frame_body_len())
      throw Error::io(IoErrorKind::InvalidData,
                      fmt::format("frame body of {} bytes is larger than any frame may be", h.body_len));
    std::vector<uint8_t> body;
    try {
      read_body(body, h.body_len);
    } catch (const IoError& e) {
      // The peer ended inside a frame. Its partial body is dropped and never reaches the link's
      // decoder.
      if (is_disconnect(e.code())) {
        log::warn(kLogTarget, "conn closed mid-frame ({}); discarding partial frame (payload_len={} serial={})", e,
                  h.body_len, h.serial);
        return ReadResult::closed();
      }
      throw Error::io(e);
    }
    auto messages = peer.decode(header, body);
    // A frame may yield no messages; the loop then writes what the link now has to send and waits
    // for another.
    if (!messages.empty()) return ReadResult::of(std::move(messages));
  }
}

// Writes out what is queued, half-closes, then waits for the peer's end. Messages arriving
// meanwhile are read and dropped, because closing a TCP socket with unread data can reset the
// connection and lose what the peer has not read yet. The descriptor itself is closed by the
// destructor.
void DirectSocketConn::shutdown() {
  if (static_cast<uint32_t>(infra::get_current_pid()) != pid_) return;  // the parent's stream
  while (auto frame = peer.get_outbound()) {
    try {
      safe_write_all(fd_, *frame);
    } catch (const IoError&) {
      break;
    }
  }
  ::shutdown(fd_, SHUT_WR);
  const Instant deadline = Clock::now() + shutdown_wait_;
  while (true) {
    const Instant now = Clock::now();
    if (now >= deadline) break;
    try {
      const auto r = read(deadline - now);
      if (r.kind == ReadResult::Kind::Closed) return;
    } catch (const Error&) {
      return;
    }
  }
  log::warn(kLogTarget, "shutdown: no peer EOF within {}, closing anyway", format_duration_debug(shutdown_wait_));
}

// ---------------------------------------------------------------------------------------------
// DirectSocketFactory

DirectSocketFactory DirectSocketFactory::create(std::string_view address) {
  constexpr std::string_view prefix = "direct:";
  // The prefix is optional, so "direct:host:5000" and "host:5000" give the same address. The rest
  // is parsed at connect time.
  if (address.starts_with(prefix)) address.remove_prefix(prefix.size());
  DirectSocketFactory f;
  f.addr = std::string(address);
  return f;
}

std::unique_ptr<FdClientConn> DirectSocketFactory::connect(const ClientKey& key, std::vector<uint8_t> hello_data) {
  return connect_direct(key, std::move(hello_data));
}

std::unique_ptr<BgClient> DirectSocketFactory::connect_bg(const ClientKey& key, std::vector<uint8_t> hello_data,
                                                          ThreadHandler handler) {
  auto conn = connect_direct(key, std::move(hello_data));
  return BgClient::create(std::move(conn), std::move(handler));
}

std::unique_ptr<DirectSocketConn> DirectSocketFactory::connect_direct(const ClientKey& key,
                                                                      std::vector<uint8_t> hello_data) {
  socklen_t len = 0;
  const auto sa = parse_socket_addr(addr, len);
  if (!sa) {
    try {
      throw IoError(IoErrorKind::InvalidInput, "invalid socket address syntax");
    } catch (...) {
      throw Error::generic(fmt::format("parsing master address: {}", addr));
    }
  }
  log::debug(kLogTarget, "client {} connecting to master at {}", key, addr);
  // Opened non-blocking so that the wait for the connect can be limited to the 5 seconds given to
  // poll below.
  const int fd = ::socket(sa->ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) fail_setting(errno, "creating master socket");
  // The connection owns the descriptor from here, so each throw below closes it.
  auto conn = std::make_unique<DirectSocketConn>(fd, strict, key.pretty(), Uuid::new_v4());
  int err = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*sa), len) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int r;
      do {
        r = ::poll(&p, 1, 5000);
      } while (r < 0 && errno == EINTR);
      if (r == 0) {
        err = ETIMEDOUT;
      } else {
        socklen_t el = sizeof err;
        // Once poll returns, `SO_ERROR` holds the outcome of the connect and replaces
        // `EINPROGRESS` in `err`; 0 means connected.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
      }
    }
  }
  if (err != 0)
    throw Error::generic(fmt::format("client {} connecting to master {}: {}", key, addr, io_error_from_errno(err, "")),
                         nullptr);
  // Reads and writes on the connection expect a blocking socket; they would report `EAGAIN` as an
  // error.
  set_nonblocking(fd, false);
  apply_common(fd);
  set_opt(fd, SOL_SOCKET, SO_SNDBUF, kBulkBuffer, "setting send buffer size");

  sockaddr_storage local{}, remote{};
  socklen_t ll = sizeof local, rl = sizeof remote;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rl) != 0)
    throw Error::io(io_error_from_errno(errno, ""));
  // The hello carries the UUID of this end's link, and the hub builds its own link from it, so
  // both ends use the same one in their frames.
  DirectHello direct{HelloMsg{key, fmt::format("{}<=>{}", format_sockaddr(local), format_sockaddr(remote)),
                              std::move(hello_data), conn->peer.uuid},
                     std::vector<uint8_t>(secret.bytes().begin(), secret.bytes().end())};
  const HelloMsg& hello = direct.hello;
  // Four bytes are kept free for the length, so prefix and record go out from one buffer.
  std::vector<uint8_t> wire(4);
  try {
    MsgWriter w(std::move(wire));
    w.put(direct);
    wire = std::move(w).take();
  } catch (const vorn::Error& e) {
    throw Error::encoding(e);
  }
  // The length leaves out the prefix itself: a record of 100 bytes gives 100 and 104 bytes on the
  // wire. It is in host byte order, and the hub reads it back the same way.
  const auto n = static_cast<uint32_t>(wire.size() - 4);
  std::memcpy(wire.data(), &n, 4);
  try {
    safe_write_all(fd, wire);
  } catch (const IoError& e) {
    throw Error::io(e);
  }
  log::debug(kLogTarget, "Connected to session master at {}", hello.addr);
  return conn;
}

// ---------------------------------------------------------------------------------------------
// DirectSocketHub

DirectSocketHub::DirectSocketHub(int listener, DirectHubLimits limits, RunSecret secret)
    : listener_(listener), limits_(limits), secret_(std::move(secret)) {}

DirectSocketHub::~DirectSocketHub() {
  // Pending hellos hold bare descriptors that nothing else closes; the connections in `clients_`
  // close their own.
  for (auto& p : hellos_) ::close(p.fd);
  if (listener_ >= 0) ::close(listener_);
}

std::vector<PollEvent> DirectSocketHub::poll(std::optional<nanoseconds> timeout, std::span<const int> extra_fds) {
  // An error held back by the previous call is thrown before anything is polled; events in
  // `carried_` stay for the call after.
  if (carried_error_) {
    auto e = std::exchange(carried_error_, nullptr);
    std::rethrow_exception(e);
  }
  std::vector<PollEvent> events = std::exchange(carried_, {});
  const Instant now = Clock::now();
  // Events are already waiting, so this call only looks at what is ready and returns.
  if (!events.empty()) timeout = nanoseconds::zero();
  // Unfinished hellos are dropped at their deadline, so the wait ends there at the latest.
  for (const auto& p : hellos_) {
    // Rounded up, so poll does not wake just before the deadline and find nothing to drop. A
    // deadline already past gives a negative value, which becomes a wait of 0.
    const nanoseconds left = std::chrono::ceil<std::chrono::milliseconds>(p.deadline - now);
    timeout = timeout ? std::min(*timeout, left) : left;
  }

  std::vector<pollfd> fds;
  // The order is listener, clients, hellos, extras, and the loops below rely on it: with two
  // clients and one hello, clients are at 1 and 2, `hello_at` is 3 and `extra_at` is 4.
  fds.push_back({listener_, POLLIN, 0});
  std::vector<ClientKey> keys;
  for (const auto& [key, conn] : clients_) {
    fds.push_back({conn->as_fd(), POLLIN, 0});
    keys.push_back(key);
  }
  const size_t hello_at = fds.size();
  for (const auto& p : hellos_) fds.push_back({p.fd, POLLIN, 0});
  const size_t extra_at = fds.size();
  for (int fd : extra_fds) fds.push_back({fd, POLLIN, 0});

  const int ms = timeout ? to_poll_ms(*timeout) : -1;
  const Instant waiting = Clock::now();
  const int r = ::poll(fds.data(), fds.size(), ms);
  if (ms != 0) detail::add_receive_wait(Clock::now() - waiting);
  if (r < 0) {
    if (errno == EINTR) return events;
    const Error e = Error::io(io_error_from_errno(errno, ""));
    // Events already taken from `carried_` would be lost by a throw, so they are returned and the
    // error waits for the next call.
    if (!events.empty()) {
      carried_error_ = std::make_exception_ptr(e);
      return events;
    }
    throw e;
  }

  constexpr short kReady = POLLIN | POLLERR | POLLHUP | POLLNVAL;
  for (size_t i = 0; i < extra_fds.size(); ++i) {
    if (fds[extra_at + i].revents & kReady) {
      PollEvent ev;
      ev.kind = PollEvent::Kind::ExtraFd;
      // The position in `extra_fds`, not the descriptor number.
      ev.index = i;
      events.push_back(std::move(ev));
    }
  }

  // Clients are served before hellos. A new hello can replace the connection under its key, and
  // the poll results here belong to the old one; it also puts an old connection's `Disconnected`
  // ahead of the new `Hello`.
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!(fds[1 + i].revents & kReady)) continue;
    const ClientKey& key = keys[i];
    auto it = clients_.find(key);
    if (it == clients_.end()) continue;
    DirectSocketConn& conn = *it->second;
    std::optional<std::string> gone;
    try {
      while (true) {
        auto res = conn.read(nanoseconds::zero());
        if (res.kind == ReadResult::Kind::Messages) {
          for (auto& m : res.messages) {
            PollEvent ev;
            ev.kind = PollEvent::Kind::Message;
            ev.key = key;
            ev.data = std::move(m);
            events.push_back(std::move(ev));
          }
          // Stop once the connection's own buffer is empty. Bytes still in the socket make the
          // next poll return, while buffered ones would go unnoticed until more arrived.
          if (!conn.buffered()) break;
        } else if (res.kind == ReadResult::Kind::Timeout) {
          break;
        } else {
          // An empty reason marks an orderly close; a failure carries its text.
          gone = "";
          break;
        }
      }
    } catch (const Error& e) {
      // One client's failure (reset, stalled frame, broken serial order) is its own end.
      gone = reason_of(e);
    }
    if (gone) {
      // Destroys the connection and closes its socket. `key` refers to the copy in `keys`, so it
      // can still be used below.
      clients_.erase(it);
      PollEvent ev;
      ev.kind = PollEvent::Kind::Disconnected;
      ev.key = key;
      ev.reason = std::move(*gone);
      events.push_back(std::move(ev));
    }
  }

  std::vector<PollEvent> hello_events;
  {
    const Instant t = Clock::now();
    std::vector<PendingHello> keep;
    for (size_t i = 0; i < hellos_.size(); ++i) {
      PendingHello& p = hellos_[i];
      bool dropped = false;
      // True means the entry is finished, whether refused or turned into a client, and its `fd` is
      // -1 in both cases. The deadline is tested after this, so a hello completed in this round
      // still counts.
      if (fds[hello_at + i].revents & kReady) dropped = advance_hello(p, hello_events);
      if (!dropped && p.fd >= 0 && t >= p.deadline) {
        log::warn(kLogTarget, "Dropping a connection that sent no whole hello within {}",
                  format_duration_debug(limits_.hello_timeout));
        ::shutdown(p.fd, SHUT_RDWR);
        ::close(p.fd);
        p.fd = -1;
      }
      if (p.fd >= 0) keep.push_back(std::move(p));
    }
    hellos_ = std::move(keep);
  }

  // Accepting comes last, because the loop above pairs `hellos_` with poll results by position and
  // a new entry has none.
  if (fds[0].revents & kReady) {
    try {
      accept_one();
      if (!hellos_.empty() && hellos_.back().buf.empty()) {
        // Most clients send the hello with the connection; take it now if it is here.
        PendingHello& p = hellos_.back();
        if (advance_hello(p, hello_events)) hellos_.pop_back();
      }
    } catch (...) {
      // Thrown at once only if there is nothing to hand out; otherwise the events go first and the
      // error is carried.
      if (events.empty() && hello_events.empty()) throw;
      carried_error_ = std::current_exception();
    }
  }
  for (auto& ev : hello_events) events.push_back(std::move(ev));
  return events;
}

void DirectSocketHub::accept_one() {
  const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    // The connection went away between poll and accept, or a signal came; there is nothing to
    // report.
    if (err == EINTR || err == EAGAIN || err == ECONNABORTED) return;
    throw Error::io(io_error_from_errno(err, ""));
  }
  try {
    // Nothing owns the descriptor until it is in `hellos_`, so a failed setting has to close it
    // here.
    apply_common(fd);
    set_opt(fd, SOL_SOCKET, SO_RCVBUF, kBulkBuffer, "setting recv buffer size");
    // A client that stops mid-frame or stops reading costs the master at most this long.
    set_timeout(fd, SO_RCVTIMEO, limits_.io_timeout, "setting receive time-out");
    set_timeout(fd, SO_SNDTIMEO, limits_.io_timeout, "setting send time-out");
  } catch (...) {
    ::close(fd);
    throw;
  }
  // The socket is still non-blocking, so the time-outs set above start to matter when
  // `advance_hello` makes it blocking.
  hellos_.push_back({fd, Clock::now() + limits_.hello_timeout, {}});
}

// Takes what has arrived of a hello and keeps it in `p.buf`, so it can be called again when more
// comes. Returns false while bytes are missing, and true when the entry is done.
bool DirectSocketHub::advance_hello(PendingHello& p, std::vector<PollEvent>& events) {
  auto drop = [&p] {
    ::shutdown(p.fd, SHUT_RDWR);
    ::close(p.fd);
    p.fd = -1;
    return true;
  };
  while (true) {
    // The target moves as bytes arrive: first the 4-byte prefix, then, for an announced 100 bytes,
    // 104. The limit is tested before the buffer grows past the prefix.
    size_t want = 4;
    if (p.buf.size() >= 4) {
      uint32_t n;
      std::memcpy(&n, p.buf.data(), 4);
      if (n > limits_.max_hello_len) {
        log::warn(kLogTarget, "Dropping a connection whose hello announces {} bytes (at most {})", n,
                  limits_.max_hello_len);
        return drop();
      }
      want = 4 + size_t{n};
    }
    // The second test keeps an announced length of 0 from passing as a whole hello.
    if (p.buf.size() == want && want > 4) break;
    // Only the hello's own bytes are taken: frames may follow right behind it.
    const size_t at = p.buf.size();
    // At most 64 KiB are added per step and cut back to what came, so the buffer follows the bytes
    // received and not the length announced.
    const size_t chunk = std::min<size_t>(want - at, 64 * 1024);
    p.buf.resize(at + chunk);
    const ssize_t got = ::recv(p.fd, p.buf.data() + at, chunk, 0);
    if (got > 0) {
      p.buf.resize(at + static_cast<size_t>(got));
      continue;
    }
    p.buf.resize(at);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    const IoError e = got == 0 ? IoError(IoErrorKind::UnexpectedEof, "unexpected eof") : io_error_from_errno(errno, "");
    log::warn(kLogTarget, "Dropping a connection that closed before sending its hello: {}", e);
    return drop();
  }
  DirectHello direct;
  try {
    direct = decode_msg<DirectHello>(std::span<const uint8_t>(p.buf).subspan(4));
  } catch (const vorn::Error&) {
    return drop();
  }
  // Tested before `clients_` is touched, so a refused hello leaves a client already connected
  // under that key in place.
  if (!secret_.matches(direct.secret)) {
    // Anyone on the machine can reach the port: only the run's own processes know the secret.
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const std::string from = getpeername(p.fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 ? format_sockaddr(peer)
                                                                                               : std::string("?");
    log::warn(kLogTarget, "Refusing a hello for {} from {}: {}{}", direct.hello.key, from,
              direct.secret.empty() ? "it carries no run secret" : "its run secret is wrong",
              clients_.contains(direct.hello.key) ? "; the connected client keeps the key" : "");
    return drop();
  }
  HelloMsg hello = std::move(direct.hello);
  set_nonblocking(p.fd, false);
  auto conn = std::make_unique<DirectSocketConn>(p.fd, strict_, hello.key.pretty(), hello.process_uuid);
  // The connection owns the descriptor now; -1 makes `poll` drop the entry without closing it.
  p.fd = -1;
  log::info(kLogTarget, "client {} connected: {}", hello.key, hello.addr);
  // A client that reconnects under the same key replaces its old connection, whose socket is
  // closed here. No `Disconnected` is queued for it; the new `Hello` is the sign.
  clients_.insert_or_assign(hello.key, std::move(conn));
  PollEvent ev;
  ev.kind = PollEvent::Kind::Hello;
  ev.hello = std::move(hello);
  events.push_back(std::move(ev));
  return true;
}

void DirectSocketHub::send(const ClientKey& key, const Uuid& process_uuid, std::vector<uint8_t> message) {
  auto it = clients_.find(key);
  if (it == clients_.end()) throw Error::io(IoErrorKind::NotConnected, "no such key");
  DirectSocketConn& conn = *it->second;
  // A key can be taken over by a new process. A message meant for the earlier one is dropped
  // without an error.
  if (conn.peer.uuid != process_uuid) {
    log::debug(kLogTarget, "dropping message to {}: it was for process {}, the key now has process {}", key,
               process_uuid, conn.peer.uuid);
    return;
  }
  try {
    conn.send(Bytes(std::move(message)), true);
  } catch (const Error& e) {
    // A client that stopped reading (or went away) is dropped; the next poll reports it.
    clients_.erase(it);
    PollEvent ev;
    ev.kind = PollEvent::Kind::Disconnected;
    ev.key = key;
    ev.reason = reason_of(e);
    // The caller gets the error now and the next `poll` reports the disconnect, so code that only
    // watches events learns of it too.
    carried_.push_back(std::move(ev));
    throw;
  }
}

void DirectSocketHub::close_client(const ClientKey& key, const Uuid& process_uuid) {
  auto it = clients_.find(key);
  if (it == clients_.end() || it->second->peer.uuid != process_uuid) {
    log::debug(kLogTarget, "not closing {}: process {} is not the one on it", key, process_uuid);
    return;
  }
  // Taken out of the map first, so the client is gone even if the write below fails. No
  // `Disconnected` event follows.
  std::unique_ptr<DirectSocketConn> conn = std::move(it->second);
  clients_.erase(it);
  FrameHeader h;
  h.pid = static_cast<uint32_t>(infra::get_current_pid());
  h.serial = kCloseSerial;
  h.ack = kCloseSerial;
  h.uuid = conn->peer.uuid;
  const auto bytes = h.bytes();
  // The write error is kept until the socket is shut and closed, then thrown.
  std::optional<IoError> failed;
  try {
    safe_write_all(conn->as_fd(), bytes);
  } catch (const IoError& e) {
    failed = e;
  }
  ::shutdown(conn->as_fd(), SHUT_RDWR);
  conn.reset();
  if (failed) throw Error::io(*failed);
}

void DirectSocketHub::shutdown() {
  // Stops only the listener; connected clients and pending hellos stay open until the hub is
  // destroyed or they end.
  if (::shutdown(listener_, SHUT_RDWR) != 0)
    log::debug(kLogTarget, "DirectSocketHub: shutdown listener socket failed: {}", io_error_from_errno(errno, ""));
}

}  // namespace vorn::hub
