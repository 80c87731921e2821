/*
 * Opens non-blocking TCP sockets and moves length-prefixed frames over them, in plain form or
 * through TLS. connect_tcp resolves an address and tries the results in turn; Conn then owns the
 * socket and, for TLS, an SSL object whose BIO sends and receives on that same descriptor.
 * write_frame and read_frame rest on write_all and read_some, which try the operation first and
 * wait when it would block, so the idle limit starts anew with each wait. A TLS connection must
 * complete handshake before frames are exchanged.
 */
#include "kv/stream.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "base/error.h"
#include "env/services_outage.h"

namespace vorn::kv {

using namespace std::chrono;

// ---------------------------------------------------------------------------------------
// FrameBuf

void advise_huge_pages(void* p, size_t n) {
  constexpr uintptr_t kHuge = 2u << 20;
  // The start is rounded up and the end down to 2 MiB, so the advice covers whole huge pages
  // inside the block and no neighbouring memory. A block of 6 MiB at address 3 MiB gives 4 to 8
  // MiB; one that holds no whole huge page is skipped. The result of madvise is ignored because
  // this is a hint.
  uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

FrameBuf& FrameBuf::operator=(FrameBuf&& o) noexcept {
  if (this != &o) {
    std::free(p_);
    p_ = std::exchange(o.p_, nullptr);
    size_ = std::exchange(o.size_, 0);
    cap_ = std::exchange(o.cap_, 0);
  }
  return *this;
}

FrameBuf::~FrameBuf() { std::free(p_); }

// Grows the capacity to at least n and never shrinks it; the bytes already held are kept, though
// their address may change. When realloc fails, the old block is still owned by p_.
void FrameBuf::reserve(size_t n) {
  if (n <= cap_) return;
  // realloc moves large blocks by remapping pages, not by copying them.
  void* q = std::realloc(p_, n);
  if (q == nullptr) throw std::bad_alloc();
  p_ = static_cast<uint8_t*>(q);
  // Runs before cap_ is updated: the advice is for the added part alone, whose pages have not been
  // written yet.
  if (n >= kHugeCopy) advise_huge_pages(p_ + cap_, n - cap_);
  cap_ = n;
}

// ---------------------------------------------------------------------------------------
// Connecting

namespace {

IoError timed_out(std::string_view what, milliseconds limit) {
  return IoError(IoErrorKind::TimedOut, fmt::format("{} timed out after {}ms", what, limit.count()));
}

void set_nonblocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) throw io_error_from_errno(errno, "fcntl");
}

// Waits for `events` on fd for at most `limit`; false on time-out.
bool poll_for(int fd, short events, milliseconds limit) {
  // The end is fixed once, so a poll restarted after a signal gets the time that is left, not the
  // full limit again.
  auto deadline = steady_clock::now() + limit;
  // A run that is stopping waits no longer than the time it gave the services.
  if (const auto stop = env::services_deadline()) deadline = std::min(deadline, *stop);
  while (true) {
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    // With the deadline already past, poll still runs once without waiting, so a descriptor that
    // is ready counts as ready.
    if (left.count() < 0) left = milliseconds(0);
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
    // An error or a hang-up also makes poll return a positive count; the caller's next socket call
    // then reports what happened.
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) throw io_error_from_errno(errno, "poll");
  }
}

UniqueFd connect_one(const addrinfo* ai, milliseconds timeout) {
  UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
  if (!fd) throw io_error_from_errno(errno, "socket");
  if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) throw io_error_from_errno(errno, "connect");
    if (!poll_for(fd.get(), POLLOUT, timeout)) throw timed_out("connect", timeout);
    // A socket becomes writable when a connect fails as well as when it succeeds; SO_ERROR tells
    // the two apart.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) throw io_error_from_errno(err, "connect");
  }
  // Turns off Nagle's algorithm, which could hold back a small segment while earlier data is
  // unacknowledged.
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

UniqueFd connect_tcp(std::string_view addr, milliseconds timeout) {
  std::string host, port;
  // Brackets set an IPv6 address apart from its port: "[::1]:7000" has "]:" at index 4 and gives
  // host "::1" and port "7000".
  if (addr.starts_with('[')) {
    size_t close = addr.find("]:");
    if (close == std::string_view::npos) throw IoError(IoErrorKind::InvalidInput, "invalid socket address");
    host = std::string(addr.substr(1, close - 1));
    port = std::string(addr.substr(close + 2));
  } else {
    // The last colon separates the port, so an address without brackets may hold colons itself:
    // "::1:7000" also gives "::1" and "7000".
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) throw IoError(IoErrorKind::InvalidInput, "invalid socket address");
    host = std::string(addr.substr(0, colon));
    port = std::string(addr.substr(colon + 1));
  }
  // Digits and length are tested before stoul runs, so it cannot throw here; 99999 passes those
  // tests and is refused by the range.
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
      std::stoul(port) > 65535) {
    throw IoError(IoErrorKind::InvalidInput, "invalid port value");
  }
  // Both refusals come before the name lookup, which has no time limit of its own here.
  if (auto o = env::outage_of(host)) throw IoError(IoErrorKind::TimedOut, env::out_of_reach_text(*o));
  if (env::services_deadline_passed())
    throw IoError(IoErrorKind::TimedOut, fmt::format("{}: the run is stopping", addr));
  const auto started = std::chrono::steady_clock::now();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    throw IoError(IoErrorKind::Other, fmt::format("failed to lookup address information: {}", ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  std::exception_ptr last;
  // The time limit applies to one address at a time: with 10 s and two silent addresses the call
  // can take 20 s. The first address that connects wins; if none does, the error of the last one
  // tried is thrown.
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    try {
      UniqueFd fd = connect_one(ai, timeout);
      env::note_host_reached(host);
      return fd;
    } catch (const IoError& e) {
      // The time passed on runs from before the lookup, so for a second address it includes the
      // time spent on the first.
      env::note_call_failed(host, e.code() == IoErrorKind::TimedOut, std::chrono::steady_clock::now() - started,
                            e.message());
      last = std::current_exception();
    }
  }
  if (last) std::rethrow_exception(last);
  throw IoError(IoErrorKind::InvalidInput, "could not resolve to any addresses");
}

// ---------------------------------------------------------------------------------------
// A socket BIO that sends with MSG_NOSIGNAL (a closed peer must not raise SIGPIPE in the
// host process) and remembers whether the peer ended the stream.

namespace {

// Carries what the BIO callbacks learn past OpenSSL to Conn, which turns it into an IoError. The
// BIO owns this object but not the descriptor in it.
struct SockState {
  int fd;
  bool eof = false;
  int err = 0;
};

int bio_write(BIO* b, const char* data, int len) {
  auto* s = static_cast<SockState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(s->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    // The retry flag makes SSL_get_error answer WANT_WRITE instead of a fatal error, which sends
    // the caller to wait_tls.
    BIO_set_retry_write(b);
  } else {
    s->err = errno;
  }
  return -1;
}

int bio_read(BIO* b, char* data, int len) {
  auto* s = static_cast<SockState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(s->fd, data, static_cast<size_t>(len), 0);
  if (n > 0) return static_cast<int>(n);
  if (n == 0) {
    s->eof = true;
    return 0;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    BIO_set_retry_read(b);
  } else {
    s->err = errno;
  }
  return -1;
}

// OpenSSL flushes the BIO during the handshake and takes a result of 0 as a failure, so flush must
// answer 1 although nothing is buffered here.
long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_destroy(BIO* b) {
  delete static_cast<SockState*>(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  return 1;
}

BIO_METHOD* sock_method() {
  // Built once, on first use, and shared by the connections of the process; initialization of a
  // local static is thread-safe.
  static BIO_METHOD* m = [] {
    BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kv socket");
    check(meth != nullptr, "BIO_meth_new failed");
    BIO_meth_set_write(meth, bio_write);
    BIO_meth_set_read(meth, bio_read);
    BIO_meth_set_ctrl(meth, bio_ctrl);
    BIO_meth_set_destroy(meth, bio_destroy);
    return meth;
  }();
  return m;
}

// Conn installs one BIO for both directions, so the read side leads to the state of the write side
// too.
SockState* sock_state(SSL* ssl) { return static_cast<SockState*>(BIO_get_data(SSL_get_rbio(ssl))); }

std::string ssl_reason() {
  // Takes the oldest queued error as the reason and drops the rest, so that they cannot colour a
  // later call on this thread.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Conn

Conn::Conn(UniqueFd fd, StreamLimits limits) : fd_(std::move(fd)), limits_(limits) { set_nonblocking(fd_.get()); }

Conn::Conn(UniqueFd fd, std::unique_ptr<SSL_CTX, SslCtxFree> ctx, std::unique_ptr<SSL, SslFree> ssl, StreamLimits limits)
    : fd_(std::move(fd)), ctx_(std::move(ctx)), ssl_(std::move(ssl)), limits_(limits) {
  set_nonblocking(fd_.get());
  BIO* bio = BIO_new(sock_method());
  check(bio != nullptr, "BIO_new failed");
  BIO_set_data(bio, new SockState{fd_.get()});
  // A BIO not marked as initialized refuses reads and writes.
  BIO_set_init(bio, 1);
  // The SSL object takes over the BIO; freeing it runs bio_destroy and so frees the SockState.
  SSL_set_bio(ssl_.get(), bio, bio);
  // Partial writes let SSL_write report the records already sent when a later one would block, and
  // write_all moves on from there. The second mode lets a repeated write come from another address
  // with the same contents.
  SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

Conn::~Conn() {
  // The stream ends with the descriptor: no close message. (A TLS close_notify would be
  // courtesy only; it is skipped so that a dropped client never blocks.)
}

void Conn::abandon() {
  // The SSL object's memory is this process's copy; freeing it sends nothing.
  ssl_.reset();
  ctx_.reset();
  // Closes this process's descriptor; the connection itself stays open while another process still
  // holds one.
  fd_.reset();
}

void Conn::wait(short events) {
  if (!poll_for(fd_.get(), events, limits_.idle_timeout)) throw timed_out("KV stream: no progress,", limits_.idle_timeout);
}

bool Conn::wait_tls(int ssl_error) {
  // TLS may need to read while writing (and the reverse): wait for what it asked for.
  if (ssl_error == SSL_ERROR_WANT_READ) {
    wait(POLLIN);
    return true;
  }
  if (ssl_error == SSL_ERROR_WANT_WRITE) {
    wait(POLLOUT);
    return true;
  }
  // Any other code cannot be waited out, and the caller works out the reason from the SockState
  // and the error queue.
  return false;
}

void Conn::handshake() {
  while (true) {
    // SSL_get_error also looks at this thread's error queue, so an entry left by earlier work
    // could make a plain "would block" look fatal.
    ERR_clear_error();
    int rc = SSL_connect(ssl_.get());
    if (rc == 1) return;
    int e = SSL_get_error(ssl_.get(), rc);
    if (wait_tls(e)) continue;
    SockState* s = sock_state(ssl_.get());
    // The saved socket error comes first because it names the actual cause; the end of the stream
    // is next, and the TLS library's own reason is last.
    if (s->err != 0) throw io_error_from_errno(s->err, "TLS handshake");
    if (s->eof) throw IoError(IoErrorKind::UnexpectedEof, "TLS handshake: the server closed the connection");
    throw IoError(IoErrorKind::Other, fmt::format("TLS handshake: {}", ssl_reason()));
  }
}

void Conn::write_all(const uint8_t* p, size_t n) {
  while (n > 0) {
    if (ssl_) {
      ERR_clear_error();
      // SSL_write takes an int length, so a larger body goes out in chunks of at most 1 GiB.
      int chunk = static_cast<int>(std::min<size_t>(n, 1 << 30));
      int rc = SSL_write(ssl_.get(), p, chunk);
      if (rc > 0) {
        p += rc;
        n -= static_cast<size_t>(rc);
        continue;
      }
      if (wait_tls(SSL_get_error(ssl_.get(), rc))) continue;
      SockState* s = sock_state(ssl_.get());
      if (s->err != 0) throw io_error_from_errno(s->err, "KV stream write");
      throw IoError(IoErrorKind::WriteZero, "failed to write whole buffer");
    }
    ssize_t rc = ::send(fd_.get(), p, n, MSG_NOSIGNAL);
    if (rc > 0) {
      p += rc;
      n -= static_cast<size_t>(rc);
    } else if (rc == 0) {
      throw IoError(IoErrorKind::WriteZero, "failed to write whole buffer");
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait(POLLOUT);
    } else if (errno != EINTR) {
      throw io_error_from_errno(errno, "KV stream write");
    }
  }
}

// Returns at least one byte or throws. n must not be 0: recv would then return 0, which is read
// here as the end of the stream.
size_t Conn::read_some(uint8_t* p, size_t n) {
  while (true) {
    if (ssl_) {
      ERR_clear_error();
      int rc = SSL_read(ssl_.get(), p, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      if (rc > 0) return static_cast<size_t>(rc);
      int e = SSL_get_error(ssl_.get(), rc);
      if (wait_tls(e)) continue;
      SockState* s = sock_state(ssl_.get());
      if (s->err != 0) throw io_error_from_errno(s->err, "KV stream read");
      // ZERO_RETURN is an orderly TLS close and eof a bare end of the socket. Both mean that bytes
      // still expected will not come, as in the plain branch below.
      if (e == SSL_ERROR_ZERO_RETURN || s->eof) throw IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
      throw IoError(IoErrorKind::Other, fmt::format("KV stream read: {}", ssl_reason()));
    }
    ssize_t rc = ::recv(fd_.get(), p, n, 0);
    if (rc > 0) return static_cast<size_t>(rc);
    if (rc == 0) throw IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait(POLLIN);
    } else if (errno != EINTR) {
      throw io_error_from_errno(errno, "KV stream read");
    }
  }
}

void Conn::read_exact(uint8_t* p, size_t n) {
  while (n > 0) {
    size_t got = read_some(p, n);
    p += got;
    n -= got;
  }
}

void Conn::write_frame(std::span<const uint8_t> body) {
  // The caller bounds bodies by what it builds; a body over u32 is a broken invariant.
  check(body.size() <= UINT32_MAX, "kv frame over 4 GiB");
  uint32_t n = static_cast<uint32_t>(body.size());
  // The length goes out lowest byte first: 300 is 0x12C and becomes 2C 01 00 00.
  uint8_t head[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                     static_cast<uint8_t>(n >> 24)};
  if (body.size() <= 16 * 1024) {
    // One write for small requests: one segment, one TLS record.
    uint8_t small[4 + 16 * 1024];
    std::memcpy(small, head, 4);
    // An empty span may have a null pointer, which memcpy must not be given even for 0 bytes.
    if (!body.empty()) std::memcpy(small + 4, body.data(), body.size());
    write_all(small, 4 + body.size());
    return;
  }
  // A larger body is sent from where it lies, which spares a copy at the price of a separate write
  // for the length.
  write_all(head, 4);
  write_all(body.data(), body.size());
}

void Conn::read_frame(FrameBuf& buf) {
  buf.clear();
  uint8_t head[4];
  read_exact(head, 4);
  uint32_t n = uint32_t{head[0]} | uint32_t{head[1]} << 8 | uint32_t{head[2]} << 16 | uint32_t{head[3]} << 24;
  // Refused before memory is reserved for it. The body stays unread, so the stream cannot be used
  // for another frame afterwards.
  if (n > limits_.max_frame) {
    throw IoError(IoErrorKind::InvalidData,
                  fmt::format("KV frame of {} bytes exceeds the limit of {} bytes", n, limits_.max_frame));
  }
  // Start small and double as bytes arrive: the length is the peer's word only.
  buf.reserve(std::max<size_t>(std::min<size_t>(n, 64 * 1024), 8));
  size_t left = n;
  while (left > 0) {
    // A new buffer for a frame of 200,000 bytes grows from 65,536 to 131,072 and then to 200,000,
    // and each step waits until the room before it is filled.
    if (buf.room() == 0) buf.reserve(std::min<size_t>(size_t{n}, buf.bytes().size() * 2));
    // tail is fetched again in each round because reserve may have moved the block. The bound by
    // left matters when an earlier, larger frame left more room than this one needs: bytes after
    // the frame must stay in the stream.
    size_t got = read_some(buf.tail(), std::min(buf.room(), left));
    buf.grow(got);
    left -= got;
  }
}

}  // namespace vorn::kv
