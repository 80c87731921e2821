/*
 * Opens and keeps alive one websocket to the relay. A connection attempt runs TCP connect,
 * optional TLS and the HTTP upgrade on a blocking socket with time-outs, then switches the socket
 * to non-blocking and hands it to a WsSession; a loop repeats failed attempts with growing pauses.
 * WebsockLink reads and writes through that session and swaps in a new one on a read, write or
 * poll failure or when the receive deadline passes. Each swap leaves an event with its last pause
 * for the owner to collect. Pings and deadline checks have no thread of their own: they run inside
 * the owner's calls, so the owner must keep calling.
 */
#include "hub/tunnel/websock_link.h"

#include <fcntl.h>
#include <lz4.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>

#include "base/base64.h"
#include "base/fmt_util.h"
#include "base/url.h"
#include "base/utf8.h"
#include "env/http_signature.h"
#include "env/runtime.h"
#include "env/tls_config.h"
#include "infra/connect_timeout.h"
#include "infra/process.h"

namespace vorn::hub {

namespace {

// A zero or negative duration leaves `tv` at zero, which removes the time-outs. 1.5 s becomes
// tv_sec 1 and tv_usec 1500000 % 1000000 = 500000.
void set_timeouts(int fd, nanoseconds d) {
  timeval tv{};
  if (d > nanoseconds::zero()) {
    tv.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    tv.tv_usec = static_cast<suseconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count() % 1000000);
    // A positive duration under one microsecond, such as 500 ns, truncates to zero, which the
    // kernel reads as "wait for ever"; one microsecond keeps it a time-out.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  }
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    throw Error::io(io_error_from_errno(errno, ""));
  }
}

// Changes O_NONBLOCK alone and keeps the other status flags, hence the read before the write.
void set_nonblocking_or_throw(int fd, bool on) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) != 0) {
    throw Error::io(io_error_from_errno(errno, ""));
  }
}

[[noreturn]] void stalled() {
  throw Error::generic(fmt::format("websocket handshake stalled for {}", format_duration_debug(WebsockLink::io_timeout)),
                       nullptr);
}

// Blocking steps of the upgrade over a transport whose socket has read and write time-outs:
// a would-block there means the time-out passed.
void write_all_blocking(WsTransport& t, std::string_view bytes) {
  // A transport may take only part of the bytes, so the loop resumes at `off` until all are
  // accepted.
  size_t off = 0;
  while (off < bytes.size()) {
    const IoStep s = t.write(reinterpret_cast<const uint8_t*>(bytes.data()) + off, bytes.size() - off);
    if (s.kind == IoStep::Kind::WouldBlock) stalled();
    if (s.kind == IoStep::Kind::Eof || s.n == 0) throw Error::io(IoErrorKind::WriteZero, "write returned 0");
    off += s.n;
  }
  // Accepted bytes may still be held in the transport; waiting for an answer before they leave
  // would stall both sides.
  if (!t.flush_held()) stalled();
}

// Reads the answer to the upgrade; returns the bytes behind its head.
std::vector<uint8_t> read_upgrade_answer(WsTransport& t, std::string_view key) {
  // The answer has no known length, so the buffer grows by up to 4096 bytes per read and is parsed
  // again from its start until the head is complete.
  std::vector<uint8_t> buf;
  std::optional<UpgradeAnswer> answer;
  while (!answer) {
    const size_t at = buf.size();
    buf.resize(at + 4096);
    const IoStep s = t.read(buf.data() + at, 4096);
    buf.resize(at + s.n);
    if (s.kind == IoStep::Kind::WouldBlock) stalled();
    if (s.kind == IoStep::Kind::Eof) {
      throw Error::io(IoErrorKind::UnexpectedEof, "connection closed during the websocket handshake");
    }
    answer = parse_upgrade_answer(buf);
  }
  // The last read can run past the head. After a 101 these bytes are the first websocket data and
  // must reach the session; otherwise they are the start of the error page.
  std::vector<uint8_t> rest(buf.begin() + static_cast<ptrdiff_t>(answer->head_len), buf.end());
  if (answer->status != 101) {
    // The error page, as far as it is sent within the limit and the time-out.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(answer->content_length.value_or(kMaxUpgradeErrorBody),
                                                               kMaxUpgradeErrorBody));
    // The page only illustrates the failure: a time-out, an end of stream or a transport error
    // here must not replace the HTTP status thrown below.
    try {
      while (rest.size() < want) {
        const size_t at = rest.size();
        rest.resize(want);
        const IoStep s = t.read(rest.data() + at, want - at);
        rest.resize(at + s.n);
        if (s.kind != IoStep::Kind::Done) break;
      }
    } catch (const Error&) {
      // What arrived is the body.
    }
    // The read that completed the head may already have brought more than the limit: with 50 bytes
    // in hand and a content length of 10, 10 are kept.
    if (rest.size() > want) rest.resize(want);
    throw Error::http(answer->status, utf8_lossy(rest));
  }
  // The accept value is derived from the key sent, so a missing or different one means the answer
  // does not belong to this request.
  if (!answer->accept || *answer->accept != ws_accept_for(key)) {
    throw Error(ErrorKind::WebSocket, "WebSocket protocol error: Sec-WebSocket-Accept does not match the key");
  }
  return rest;
}

// Control bytes such as CR and LF would end a header line early and let a value add lines to the
// request. Tab is allowed, and so are bytes from 0x80 up.
bool bad_header_byte(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

// Expects a connected blocking socket whose time-outs are already set, since SSL_connect has no
// other limit here. Takes over `fd`, which is closed if a step throws.
std::unique_ptr<WsTransport> open_tls(UniqueFd fd, const TunnelFactory& factory) {
  if (!factory.tls) throw Error(ErrorKind::Tls, "TLS error: no TLS configuration for the relay connection");
  struct Verify {
    std::shared_ptr<const env::TlsClientConfig> config;
    env::VerifyTarget target;
  };
  // The SSL_CTX is given the address of `target`, and `target` points into `config`. Holding both
  // in one shared heap block keeps these addresses fixed while ownership moves into the transport
  // at the end.
  auto verify = std::make_shared<Verify>();
  verify->config = factory.tls->build_client_config();
  verify->target.verifier = verify->config->verifier.get();
  verify->target.server_name = std::string(kRelayName);
  // Clears errors left on this thread by earlier OpenSSL calls, which would otherwise show up in
  // the messages below and mislead SSL_get_error.
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || !verify->config->apply(ctx.get(), &verify->target)) {
    throw Error(ErrorKind::Tls, fmt::format("TLS error: {}", env::detail::take_openssl_error()));
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // A write may then finish after part of the data, and a retry may pass the same bytes from
  // another address, as happens when a buffer is reallocated between attempts.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // ALPN wire form: one length byte (8), then the name. `sizeof kAlpn - 1` drops the terminating
  // NUL and passes 9 bytes.
  static constexpr unsigned char kAlpn[] = "\x08http/1.1";
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  // SSL_set_alpn_protos returns 0 on success, unlike the calls around it, hence the `!= 0`.
  if (!ssl || SSL_set_alpn_protos(ssl.get(), kAlpn, sizeof kAlpn - 1) != 0 ||
      SSL_set_tlsext_host_name(ssl.get(), kRelayName.data()) != 1) {
    throw Error(ErrorKind::Tls, fmt::format("TLS error: {}", env::detail::take_openssl_error()));
  }
  BIO* bio = new_nosignal_socket_bio(fd.get());
  if (bio == nullptr) throw Error(ErrorKind::Tls, "TLS error: cannot create the socket BIO");
  // Hands the BIO to `ssl`, which frees it; using the same one for both directions takes a single
  // reference.
  SSL_set_bio(ssl.get(), bio, bio);
  SSL_set_connect_state(ssl.get());
  const int rc = SSL_connect(ssl.get());
  if (rc != 1) {
    const int err = SSL_get_error(ssl.get(), rc);
    // On a blocking socket a "want" result means the socket time-out ran out, not that the call
    // should be repeated.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) stalled();
    if (err == SSL_ERROR_SYSCALL && errno != 0) throw Error::io(io_error_from_errno(errno, ""));
    throw Error(ErrorKind::Tls, fmt::format("TLS error: {}", env::detail::take_openssl_error("handshake failed")));
  }
  return std::make_unique<TlsTransport>(std::move(fd), std::move(ctx), std::move(ssl), std::move(verify));
}

// Tells one file from a later one at the same path. The mtime makes a touched file count as new,
// and lstat looks at a symlink itself, the same object unlink removes.
struct FileId {
  static std::optional<std::array<int64_t, 4>> of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return std::array<int64_t, 4>{static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino),
                                  static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
  }
};

}  // namespace

// Rounds up because rounding down would turn the last fraction of a millisecond into poll(0) and
// spin: 1.2 ms gives 2.
int poll_ms(Instant now, Instant until) {
  if (until <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

// Incompressible content grows slightly under LZ4, so the bound exceeds kMaxFrameContent. The
// message limit given to each WsSession is built on this value.
size_t max_link_frame_len() {
  return kFrameHeaderLen + 4 + static_cast<size_t>(LZ4_compressBound(static_cast<int>(kMaxFrameContent)));
}

// With an interval of 5 s and a time-out of 10 s the total is 15000 ms, or 0x3A98, so the last
// four bytes are 98 3A 00 00.
std::array<uint8_t, 8> ping_payload(const PeerLinkConfig& config) {
  const auto total = config.ping_interval + config.recv_timeout;
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(total).count();
  const int64_t nanos = (total - std::chrono::seconds(secs)).count();
  const uint64_t ms = static_cast<uint64_t>(std::max<int64_t>(secs, 0)) * 1000 + static_cast<uint64_t>(nanos) / 1000000;
  const uint32_t v = static_cast<uint32_t>(std::min<uint64_t>(ms, UINT32_MAX));
  return {'P', 'V', '0', '1', static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// The socket goes to `factory.server`, while `url` supplies only the Host and the request target.
// Throws on failure; `fd` or the transport then closes the socket.
std::unique_ptr<WsSession> connect_ws_once(std::string_view url, const TunnelFactory& factory) {
  env::runtime_init();
  // The request: path and query of the URL, signed over the path alone.
  const std::string_view host = url::get_url_authority(url);
  const size_t scheme_end = url.find("://");
  const std::string_view after = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
  const size_t slash = after.find_first_of("/?#");
  std::string target = slash == std::string_view::npos ? "/" : std::string(after.substr(slash));
  if (target.front() != '/') target.insert(0, "/");
  if (size_t hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  const std::string path = target.substr(0, target.find('?'));

  std::vector<std::pair<std::string, std::string>> headers;
  // Over plain http the headers go only to loopback: anyone on the way could replay them.
  if (factory.tls && env::may_send_signature(factory.server)) {
    try {
      auto signed_headers = env::HttpSignature::sign(*factory.tls, "GET", path).into_headers();
      for (auto& h : signed_headers) {
        for (unsigned char c : h.second) {
          if (bad_header_byte(c)) {
            throw Error::generic(fmt::format("Bad auth header value: invalid HTTP header value {:?}", h.second), nullptr);
          }
        }
        headers.push_back(std::move(h));
      }
    } catch (const IoError& e) {
      throw Error::io(e);
    }
  }

  UniqueFd fd;
  try {
    fd = infra::connect_timeout(url::get_url_authority(factory.server), WebsockLink::io_timeout);
  } catch (const IoError& e) {
    throw Error::io(e);
  }
  // Without this, small frames and pings could wait in the kernel for earlier data to be
  // acknowledged.
  const int one = 1;
  if (setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    throw Error::io(io_error_from_errno(errno, ""));
  }
  set_timeouts(fd.get(), WebsockLink::io_timeout);
  // Ownership of the descriptor moves into the transport next; the plain number is kept to change
  // socket options after the handshake.
  const int raw_fd = fd.get();

  std::unique_ptr<WsTransport> transport;
  if (factory.server.starts_with("http://")) {
    transport = std::make_unique<PlainTransport>(std::move(fd));
  } else {
    transport = open_tls(std::move(fd), factory);
  }

  std::array<uint8_t, 16> nonce{};
  check(RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) == 1, "RAND_bytes failed");
  const std::string key = base64_encode(std::span<const uint8_t>(nonce));
  write_all_blocking(*transport, upgrade_request(host, target, key, headers));
  std::vector<uint8_t> early = read_upgrade_answer(*transport, key);

  // The handshake's time-outs must not carry over: from here on the socket never blocks, and
  // waiting is done with poll in WebsockLink.
  set_timeouts(raw_fd, nanoseconds::zero());
  set_nonblocking_or_throw(raw_fd, true);
  return std::make_unique<WsSession>(std::move(transport), std::move(early), max_relay_message_len());
}

// Returns the session and the last pause slept, zero if the first attempt succeeded. With an
// initial pause of 100 ms and a maximum of 300 ms the pauses run 100, 200, 300, 300; success on
// the third attempt returns 200 ms.
std::pair<std::unique_ptr<WsSession>, nanoseconds> connect_ws_with_backoff(std::string_view name, std::string_view url,
                                                                           const TunnelFactory& factory) {
  const PeerLinkConfig& cfg = factory.link_config;
  const Instant start = Clock::now();
  const Instant deadline = start + cfg.connect_deadline;
  nanoseconds delay = cfg.backoff_initial;
  nanoseconds last{0};
  while (true) {
    try {
      auto ws = connect_ws_once(url, factory);
      if (last > nanoseconds::zero()) {
        const float secs = std::chrono::duration<float>(Clock::now() - start).count();
        log::info(kLogTarget, "conn {}: connected after backoff, time={:.1f}s", name, secs);
      }
      return {std::move(ws), last};
    } catch (const Error& e) {
      // The deadline is looked at only after a failure, so at least one attempt is made, and a
      // pause begun before the deadline may still be followed by one attempt after it.
      if (Clock::now() >= deadline) {
        log::error(kLogTarget, "conn {}: connect deadline exceeded: {}", name, e);
        throw;
      }
      log::warn(kLogTarget, "websocket connect failed to {}, retrying in {}: {}", url, format_duration_debug(delay), e);
    }
    std::this_thread::sleep_for(delay);
    last = delay;
    delay = std::min(delay * 2, cfg.backoff_max);
  }
}

// ---------------------------------------------------------------------------------------------
// WebsockLink

WebsockLink WebsockLink::connect(std::string name, std::string url, const TunnelFactory& factory) {
  auto [ws, last] = connect_ws_with_backoff(name, url, factory);
  (void)last;  // the first connection records no event
  WebsockLink link;
  link.ws_ = std::move(ws);
  link.factory_ = factory;
  link.name_ = std::move(name);
  link.url_ = std::move(url);
  const Instant now = Clock::now();
  link.next_ping_at = now;
  link.recv_deadline = now + factory.link_config.recv_timeout;
  link.pid_ = infra::get_current_pid();
  // Needs the fields set above, `pid_` first of all, since the process check would otherwise
  // throw. A force-reconnect file that already exists takes effect here.
  link.check_liveness(Clock::now());
  return link;
}

// Does not call close(): an orderly goodbye to the relay needs that call beforehand.
WebsockLink::~WebsockLink() = default;

void WebsockLink::check_process() const {
  // A forked child shares the parent's socket and TLS session: one byte from it breaks
  // the parent's stream.
  if (infra::get_current_pid() != pid_) {
    throw Error::io(IoErrorKind::Other, "websocket link used in a forked child of the process that opened it");
  }
}

// A name "client #3" gives the suffix "client_3": the space becomes an underscore and the '#' is
// dropped.
std::string WebsockLink::force_reconnect_path() const {
  std::string n;
  for (char c : name_) {
    if (c == '#') continue;
    n += c == ' ' ? '_' : c;
  }
  return fmt::format("/tmp/vorn-tests/force_reconnect_{}_{}", factory_.session_id.to_string(), n);
}

// Blocks the caller through the whole back-off loop. The old session is replaced only once a new
// one exists, so if the deadline error escapes, `ws_` is still the old session, not null.
void WebsockLink::reconnect() {
  check_process();
  auto [ws, last] = connect_ws_with_backoff(name_, url_, factory_);
  ws_ = std::move(ws);  // the old socket closes without a close frame
  const Instant now = Clock::now();
  // Due at once, so that the new connection hears the liveness window with the next ping.
  next_ping_at = now;
  recv_deadline = now + factory_.link_config.recv_timeout;
  check_liveness(Clock::now());
  events_.push_back(WebsockEvent{last});
}

// Reconnects at most once directly: for the force-reconnect file, else for a passed receive
// deadline. reconnect() calls back into this method, so whatever triggered it must be cleared or
// recorded first.
void WebsockLink::check_liveness(Instant now) {
  check_process();
  const std::string path = force_reconnect_path();
  if (auto id = FileId::of(path)) {
    // Removing the file, or remembering it in `stuck_file_`, has to come before reconnect(): the
    // nested check would otherwise find the same file and reconnect without end.
    if (::unlink(path.c_str()) == 0) {
      stuck_file_.reset();
    } else if (stuck_file_ == id) {
      // Seen and acted on already: a file we cannot remove forces one reconnection only.
      id.reset();
    } else {
      stuck_file_ = id;
    }
    if (id) {
      log::warn(kLogTarget, "disconnecting due to force_reconnect file, name={}", name_);
      reconnect();
      return;
    }
  }
  if (now >= recv_deadline) {
    log::warn(kLogTarget, "disconnecting due to recv timeout, name={}, interval={}, timeout={}", name_,
              format_duration_debug(factory_.link_config.ping_interval),
              format_duration_debug(factory_.link_config.recv_timeout));
    reconnect();
  }
}

// Does nothing until `next_ping_at`, so it can be called on every pass of a loop.
void WebsockLink::ping(Instant now) {
  check_process();
  if (now < next_ping_at) return;
  const auto payload = ping_payload(factory_.link_config);
  try {
    ws_->queue_ping(payload);
    ws_->flush();  // what the socket does not take now goes out with the next write
  } catch (const Error& e) {
    log::warn(kLogTarget, "disconnected during ws ping send, name={}, err={}", name_, e);
    reconnect();
    return;
  }
  // Counted from now rather than from the missed time, so an owner that was away sends one ping,
  // not a burst.
  next_ping_at = now + factory_.link_config.ping_interval;
}

// Unlike ping(), passes a failure to the caller without reconnecting and leaves the ping schedule
// alone.
void WebsockLink::send_test_ping(std::span<const uint8_t> payload) {
  check_process();
  ws_->queue_ping(payload);
  ws_->flush();
}

// Without a timeout it waits until a message or a close arrives. Session errors lead to a
// reconnection and the loop goes on with the new session; a close by the peer is returned as
// `Closed` with no reconnection here.
ReadResult WebsockLink::read(std::optional<nanoseconds> timeout) {
  check_process();
  std::optional<Instant> deadline;
  // Fixed once on entry, so pongs and reconnections inside the loop do not extend the caller's
  // wait.
  if (timeout) deadline = Clock::now() + *timeout;
  ping(Clock::now());
  while (true) {
    std::optional<WsMessage> msg;
    try {
      msg = ws_->next();
    } catch (const Error& e) {
      log::warn(kLogTarget, "disconnected during ws read, name={}, err={}", name_, e);
      reconnect();
      continue;
    }
    if (msg) {
      // Whatever the session returns proves the relay alive, pongs included, so an idle link stays
      // up as long as its pings are answered.
      recv_deadline = Clock::now() + factory_.link_config.recv_timeout;
      switch (msg->kind) {
        case WsMessage::Kind::Pong: log::debug(kLogTarget, "conn {}: got ws pong", name_); continue;
        case WsMessage::Kind::Binary: return ReadResult::of({Bytes(std::move(msg->data))});
        case WsMessage::Kind::Close: {
          const std::string reason = utf8_lossy(msg->data);
          if (msg->close_frame_empty) {
            log::warn(kLogTarget, "conn {}: peer closed ws (no frame)", name_);
          } else if (msg->close_code == 4002) {
            log::warn(kLogTarget, "conn {}: peer closed ws: BAD PING PAYLOAD (code {}, reason={})", name_, 4002, reason);
          } else {
            log::debug(kLogTarget, "conn {}: peer closed ws: code={}, reason={}", name_, msg->close_code, reason);
          }
          return ReadResult::closed();
        }
        case WsMessage::Kind::Text:
        case WsMessage::Kind::Ping: break;
      }
      const std::string text = debug_form(*msg);
      log::warn(kLogTarget, "conn {}: unexpected ws message: {}", name_, text);
      throw Error::io(IoErrorKind::Other, fmt::format("unexpected ws message: {}", text));
    }
    // Nothing to read.
    check_liveness(Clock::now());
    // A zero timeout makes this a pure check: the session was asked once, and nothing waits in
    // poll.
    if (timeout && *timeout <= nanoseconds::zero()) return ReadResult::timeout();
    if (ws_->readable_without_poll()) continue;
    const Instant now = Clock::now();
    // Sleeps until the earliest duty. With a ping due in 3 s, the receive deadline in 8 s and the
    // caller's in 5 s, poll gets 3 s, the ping goes out and the loop returns for the rest.
    Instant wake = std::min(next_ping_at, recv_deadline);
    if (deadline) wake = std::min(wake, *deadline);
    pollfd p{ws_->fd(), POLLIN, 0};
    if (::poll(&p, 1, poll_ms(now, wake)) < 0) {
      const int err = errno;
      if (err == EINTR) {
        log::debug(kLogTarget, "conn {}: poll interrupted, retrying", name_);
      } else {
        log::error(kLogTarget, "disconnected during socket poll, name={}, err={}", name_, errno_text(err));
        reconnect();
        // Reported even to a caller that set no timeout, who must therefore be ready for `Timeout`
        // and call again.
        return ReadResult::timeout();
      }
    }
    // Checked before the session is asked again: data that arrives right at the deadline stays for
    // the next read.
    if (deadline && Clock::now() >= *deadline) return ReadResult::timeout();
    ping(Clock::now());
  }
}

// `would_block_count` is a reference so that the caller can still log it when this throws.
void WebsockLink::write_message(std::span<const uint8_t> message, size_t& would_block_count) {
  ws_->queue_binary(message);
  while (!ws_->flush()) {
    ++would_block_count;
    // A relay that stops reading would hold the owner here for ever: the receive deadline
    // ends the wait like any other silence.
    const Instant now = Clock::now();
    if (now >= recv_deadline) {
      throw Error::io(IoErrorKind::TimedOut, "send stalled until the receive deadline");
    }
    pollfd p{ws_->fd(), POLLOUT, 0};
    int r;
    do {
      // Wakes at least once a second to retry the flush and look at the deadline again. Nothing is
      // read here, so `recv_deadline` does not move during the wait.
      r = ::poll(&p, 1, std::min(1000, poll_ms(now, recv_deadline)));
    } while (r < 0 && errno == EINTR);
    log::debug(kLogTarget, "hub send would block, poll result: {}", r);
    if (r < 0) {
      const int err = errno;
      log::warn(kLogTarget, "disconnected during ws send poll, name={}, msg_len={}, would_block_count={}, err={}", name_,
                message.size(), would_block_count, errno_text(err));
      throw Error::from_errno(err);
    }
  }
}

// Returning normally does not mean the message arrived. After a failure the link is reconnected
// but this message is not sent again; the owner learns of it from the recorded event.
void WebsockLink::send(std::span<const uint8_t> message) {
  check_process();
  check_liveness(Clock::now());
  size_t would_block_count = 0;
  try {
    write_message(message, would_block_count);
  } catch (const Error& e) {
    log::warn(kLogTarget, "disconnected during ws send, name={}, msg_len={}, would_block_count={}, err={}", name_,
              message.size(), would_block_count, e);
    reconnect();
  }
}

// A failure on one message does not stop the rest: send() reconnects and the remaining ones go out
// on the new session.
void WebsockLink::send_all(std::span<const std::vector<uint8_t>> messages) {
  for (const auto& m : messages) send(m);
}

// Best effort: waits up to 2 s for the close frame to be written, not for the peer's answer, and
// logs a failure instead of throwing. The session object stays in place.
void WebsockLink::close() {
  if (infra::get_current_pid() != pid_) return;  // the parent's connection
  try {
    ws_->queue_close();
    const Instant until = Clock::now() + std::chrono::seconds(2);
    while (!ws_->flush()) {
      const Instant now = Clock::now();
      if (now >= until) throw Error::io(IoErrorKind::TimedOut, "close frame not written within 2s");
      pollfd p{ws_->fd(), POLLOUT, 0};
      ::poll(&p, 1, poll_ms(now, until));
    }
  } catch (const Error& e) {
    log::debug(kLogTarget, "conn {}: ws close failed: {}", name_, e);
  }
}

}  // namespace vorn::hub
