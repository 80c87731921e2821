/*
 * Runs the client end of a websocket on a non-blocking byte stream and handles the HTTP upgrade
 * that comes before it. Bytes climb from a transport through the wslay callbacks, which park
 * finished messages in a queue that next() empties; outgoing messages wait inside wslay until
 * flush() pushes them down to the transport. The callbacks are entered from C code, so they record
 * failures as an exception pointer or an end-of-stream flag in the session, and the calling method
 * turns these into exceptions. The upgrade functions do no I/O: the request has to be sent and the
 * answer parsed first, and bytes found behind the answer's head go into the session as its early
 * data.
 */
#include "hub/tunnel/ws_session.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <wslay/wslay.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/base64.h"
#include "base/sha1.h"
#include "base/utf8.h"
#include "env/ossl.h"

namespace vorn::hub {

namespace {

std::string ssl_error_text() { return env::detail::take_openssl_error("unknown TLS error"); }

// ---- the MSG_NOSIGNAL socket BIO ----

int bio_write(BIO* b, const char* data, int len) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  // OpenSSL reads these flags to tell a full socket from a broken one, so a flag left from an
  // earlier call must not survive into this one.
  BIO_clear_retry_flags(b);
  const ssize_t n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  // With the retry flag set, SSL_get_error reports WANT_WRITE; without it the same -1 would count
  // as a fatal system error. EINTR is treated alike, so the write is simply tried again later.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bio_read(BIO* b, char* buf, int len) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  const ssize_t n = ::recv(fd, buf, static_cast<size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

// OpenSSL flushes the BIO during the handshake and takes a result of 0 as failure. Writes go
// straight to the socket and nothing is buffered, so a flush has nothing to do and reports
// success; other commands report 0.
long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* b) {
  // OpenSSL refuses reads and writes on a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* nosignal_method() {
  // Built on first use, with the thread-safe initialisation of a local static, and kept for the
  // life of the process because every BIO made here points to it.
  static BIO_METHOD* m = [] {
    BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vorn nosignal socket");
    check(meth != nullptr, "BIO_meth_new failed");
    BIO_meth_set_write(meth, bio_write);
    BIO_meth_set_read(meth, bio_read);
    BIO_meth_set_ctrl(meth, bio_ctrl);
    BIO_meth_set_create(meth, bio_create);
    return meth;
  }();
  return m;
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace

BIO* new_nosignal_socket_bio(int fd) {
  BIO* b = BIO_new(nosignal_method());
  // The descriptor's number itself is stored in the data pointer, so there is nothing to allocate
  // or free. The method table has no destroy callback: freeing the BIO leaves the socket open, and
  // its owner must keep it open as long as the BIO is in use.
  if (b != nullptr) BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  return b;
}

// ---- transports ----

IoStep PlainTransport::read(uint8_t* buf, size_t len) {
  // len must be above zero, because a result of 0 is read as the peer's end of stream.
  const ssize_t n = ::recv(fd_.get(), buf, len, 0);
  if (n > 0) return {IoStep::Kind::Done, static_cast<size_t>(n)};
  if (n == 0) return {IoStep::Kind::Eof, 0};
  if (would_block(errno)) return {IoStep::Kind::WouldBlock, 0};
  throw Error::io(io_error_from_errno(errno, ""));
}

IoStep PlainTransport::write(const uint8_t* data, size_t len) {
  const ssize_t n = ::send(fd_.get(), data, len, MSG_NOSIGNAL);
  if (n >= 0) return {IoStep::Kind::Done, static_cast<size_t>(n)};
  if (would_block(errno)) return {IoStep::Kind::WouldBlock, 0};
  throw Error::io(io_error_from_errno(errno, ""));
}

IoStep MemoryTransport::read(uint8_t* buf, size_t len) {
  if (pos_ == input_.size()) return {eof_at_end_ ? IoStep::Kind::Eof : IoStep::Kind::WouldBlock, 0};
  // With 10 bytes of input, a chunk of 4 and a large buffer, successive calls give 4, 4 and 2
  // bytes, then would-block or end of stream. Small chunks make frames arrive in pieces.
  const size_t n = std::min({len, chunk_, input_.size() - pos_});
  std::memcpy(buf, input_.data() + pos_, n);
  pos_ += n;
  return {IoStep::Kind::Done, n};
}

IoStep MemoryTransport::write(const uint8_t* data, size_t len) {
  written_.insert(written_.end(), data, data + len);
  return {IoStep::Kind::Done, len};
}

// Members are destroyed in reverse order of declaration, so the SSL object goes before its context
// and the descriptor is closed last.
TlsTransport::TlsTransport(UniqueFd fd, std::unique_ptr<SSL_CTX, SslCtxFree> ctx, std::unique_ptr<SSL, SslFree> ssl,
                           std::shared_ptr<const void> keep_alive)
    : fd_(std::move(fd)), ctx_(std::move(ctx)), ssl_(std::move(ssl)), keep_alive_(std::move(keep_alive)) {}

// No close_notify: the link ends a connection with the websocket close or not at all.
TlsTransport::~TlsTransport() = default;

IoStep TlsTransport::read(uint8_t* buf, size_t len) {
  // SSL_get_error also looks at this thread's error queue, so an entry left by unrelated OpenSSL
  // work could turn a plain would-block into a fatal error.
  ERR_clear_error();
  const int n = SSL_read(ssl_.get(), buf, static_cast<int>(std::min<size_t>(len, INT32_MAX)));
  if (n > 0) return {IoStep::Kind::Done, static_cast<size_t>(n)};
  const int err = SSL_get_error(ssl_.get(), n);
  switch (err) {
    case SSL_ERROR_WANT_READ:
    // A TLS read may need to write first, for example during a handshake step. Both directions are
    // reported as the same would-block.
    case SSL_ERROR_WANT_WRITE: return {IoStep::Kind::WouldBlock, 0};
    case SSL_ERROR_ZERO_RETURN: return {IoStep::Kind::Eof, 0};
    case SSL_ERROR_SYSCALL:
      if (errno == 0) return {IoStep::Kind::Eof, 0};
      if (would_block(errno)) return {IoStep::Kind::WouldBlock, 0};
      throw Error::io(io_error_from_errno(errno, ""));
    default: break;
  }
  const std::string text = ssl_error_text();
  // Newer OpenSSL reports a peer that drops the TCP connection without close_notify as a protocol
  // error with this text. It is mapped to Eof, so the session sees the same outcome as over plain
  // TCP.
  if (text.find("unexpected eof") != std::string::npos) return {IoStep::Kind::Eof, 0};
  throw Error(ErrorKind::Tls, fmt::format("TLS error: {}", text));
}

IoStep TlsTransport::write_now(const uint8_t* data, size_t len) {
  ERR_clear_error();
  const int n = SSL_write(ssl_.get(), data, static_cast<int>(std::min<size_t>(len, INT32_MAX)));
  if (n > 0) return {IoStep::Kind::Done, static_cast<size_t>(n)};
  const int err = SSL_get_error(ssl_.get(), n);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return {IoStep::Kind::WouldBlock, 0};
  if (err == SSL_ERROR_SYSCALL && errno != 0) {
    if (would_block(errno)) return {IoStep::Kind::WouldBlock, 0};
    throw Error::io(io_error_from_errno(errno, ""));
  }
  throw Error(ErrorKind::Tls, fmt::format("TLS error: {}", ssl_error_text()));
}

// Held bytes go first, or the stream would get out of order. If wslay hands over 500 bytes and the
// socket is full, they are copied to held_ and reported as 500 written, so wslay moves on; the
// next write returns would-block until those 500 are out. A Done result therefore means accepted,
// not sent, which is why flush() also asks flush_held().
IoStep TlsTransport::write(const uint8_t* data, size_t len) {
  if (!flush_held()) return {IoStep::Kind::WouldBlock, 0};
  const IoStep s = write_now(data, len);
  if (s.kind != IoStep::Kind::WouldBlock) return s;
  // OpenSSL wants the same bytes again: keep them and count them as taken.
  held_.assign(data, data + len);
  return {IoStep::Kind::Done, len};
}

bool TlsTransport::flush_held() {
  while (!held_.empty()) {
    const IoStep s = write_now(held_.data(), held_.size());
    if (s.kind == IoStep::Kind::WouldBlock) return false;
    held_.erase(held_.begin(), held_.begin() + static_cast<ptrdiff_t>(s.n));
  }
  return true;
}

// ---- websocket session ----

struct WsCallbacks {
  static ssize_t recv(wslay_event_context* ctx, uint8_t* buf, size_t len, int, void* user) {
    auto* s = static_cast<WsSession*>(user);
    // An error parked by another callback, such as an oversized frame header, stops the reading
    // here before more payload is fetched.
    if (s->error_) {
      wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
      return -1;
    }
    // One message per call of `next`: the rest stays in the socket (or wslay's buffer).
    if (!s->received_.empty()) {
      // The transport was not asked this time, so it may still have data. The flag makes
      // readable_without_poll() send the caller back to next() instead of into a poll.
      s->stopped_early_ = true;
      wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
      return -1;
    }
    // These bytes arrived before anything still in the socket, so they must be used up before the
    // transport is read.
    if (s->early_at_ < s->early_.size()) {
      const size_t n = std::min(len, s->early_.size() - s->early_at_);
      std::memcpy(buf, s->early_.data() + s->early_at_, n);
      s->early_at_ += n;
      return static_cast<ssize_t>(n);
    }
    try {
      const IoStep st = s->transport_->read(buf, len);
      if (st.kind == IoStep::Kind::Done) return static_cast<ssize_t>(st.n);
      if (st.kind == IoStep::Kind::WouldBlock) {
        wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
        return -1;
      }
      // End of stream falls through to the callback failure below; fail() then uses this flag to
      // report a reset connection.
      s->eof_ = true;
    } catch (...) {
      // An exception must not unwind through wslay's C frames. It is kept here and rethrown by
      // fail() once wslay has returned.
      s->error_ = std::current_exception();
    }
    wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
    return -1;
  }

  static ssize_t send(wslay_event_context* ctx, const uint8_t* data, size_t len, int, void* user) {
    auto* s = static_cast<WsSession*>(user);
    try {
      const IoStep st = s->transport_->write(data, len);
      if (st.kind == IoStep::Kind::Done && st.n > 0) return static_cast<ssize_t>(st.n);
      if (st.kind == IoStep::Kind::WouldBlock) {
        wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
        return -1;
      }
      s->eof_ = true;
    } catch (...) {
      s->error_ = std::current_exception();
    }
    wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
    return -1;
  }

  // wslay would buffer an oversized message up to the limit before refusing it: refuse the
  // frame as soon as its header announces too much.
  static void on_frame_start(wslay_event_context*, const wslay_event_on_frame_recv_start_arg* arg, void* user) {
    auto* s = static_cast<WsSession*>(user);
    // Checks one frame at a time. A message split over several smaller frames is bounded by the
    // limit the constructor gives to wslay.
    if (arg->payload_length > s->max_message_ && !s->error_) {
      s->error_ = std::make_exception_ptr(Error(
          ErrorKind::WebSocket, fmt::format("WebSocket protocol error: a frame of {} bytes is larger than any message "
                                            "may be ({} bytes)",
                                            arg->payload_length, s->max_message_)));
    }
  }

  static int genmask(wslay_event_context*, uint8_t* buf, size_t len, void*) {
    // The protocol requires client frames to be masked with an unpredictable key, so a failed
    // random generator fails the send rather than falling back to a weaker mask.
    return RAND_bytes(buf, static_cast<int>(len)) == 1 ? 0 : -1;
  }

  static void on_msg(wslay_event_context*, const wslay_event_on_msg_recv_arg* arg, void* user) {
    auto* s = static_cast<WsSession*>(user);
    WsMessage m;
    switch (arg->opcode) {
      case WSLAY_TEXT_FRAME: m.kind = WsMessage::Kind::Text; break;
      case WSLAY_BINARY_FRAME: m.kind = WsMessage::Kind::Binary; break;
      case WSLAY_PING: m.kind = WsMessage::Kind::Ping; break;
      case WSLAY_PONG: m.kind = WsMessage::Kind::Pong; break;
      case WSLAY_CONNECTION_CLOSE: m.kind = WsMessage::Kind::Close; break;
      default: return;
    }
    if (m.kind == WsMessage::Kind::Close) {
      m.close_code = arg->status_code;
      m.close_frame_empty = arg->msg_length == 0;
      // A close payload starts with a two-byte code and the reason follows: 7 bytes give a reason
      // of 5. With 2 bytes or fewer the reason stays empty.
      if (arg->msg_length > 2) m.data.assign(arg->msg + 2, arg->msg + arg->msg_length);
    } else if (arg->msg_length > 0) {
      m.data.assign(arg->msg, arg->msg + arg->msg_length);
    }
    s->received_.push_back(std::move(m));
  }
};

WsSession::WsSession(std::unique_ptr<WsTransport> transport, std::vector<uint8_t> early, uint64_t max_message)
    : transport_(std::move(transport)), early_(std::move(early)), max_message_(max_message) {
  wslay_event_callbacks cb{};
  cb.recv_callback = WsCallbacks::recv;
  cb.send_callback = WsCallbacks::send;
  cb.genmask_callback = WsCallbacks::genmask;
  cb.on_msg_recv_callback = WsCallbacks::on_msg;
  cb.on_frame_recv_start_callback = WsCallbacks::on_frame_start;
  // wslay keeps this pointer and passes it to each callback, so the session must stay at one
  // address; the header deletes copying for that.
  check(wslay_event_context_client_init(&ctx_, &cb, this) == 0, "wslay_event_context_client_init failed");
  wslay_event_config_set_max_recv_msg_length(ctx_, max_message);
}

WsSession::~WsSession() { wslay_event_context_free(ctx_); }

// Picks the most telling cause: an exception parked by a callback, then end of stream, and last
// wslay's bare result code. The parked exception is moved out, so it is thrown once.
void WsSession::fail(int rv, const char* what) {
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  if (eof_) throw Error::io(IoErrorKind::ConnectionReset, "Connection reset without closing handshake");
  throw Error(ErrorKind::WebSocket, fmt::format("WebSocket protocol error: {} failed ({})", what, rv));
}

// Messages already queued are handed out first, even if the connection has ended since. Otherwise
// wslay reads until the transport would block or a message is complete; one read can complete
// several, and the rest wait in the queue for later calls.
std::optional<WsMessage> WsSession::next() {
  if (received_.empty()) {
    if (close_taken_ || eof_ || error_) throw Error(ErrorKind::WebSocket, "WebSocket protocol error: websocket is closed");
    const bool readable = wslay_event_get_read_enabled(ctx_) != 0;
    if (readable) {
      stopped_early_ = false;
      const int rv = wslay_event_recv(ctx_);
      if (rv != 0) fail(rv, "receive");
      // wslay answers pings and closes by itself: send what it queued, if the socket takes it.
      if (wslay_event_want_write(ctx_)) {
        try {
          flush();
        } catch (const Error&) {
          // The read path reports the broken socket itself.
        }
      }
    }
    if (received_.empty()) {
      // A close from the peer also stops reading, but it puts a Close message in the queue, so it
      // does not get here.
      if (!readable || !wslay_event_get_read_enabled(ctx_)) {
        // No close from the peer, yet reading stopped: a frame broke the protocol or was too
        // large, and wslay queued its own close.
        eof_ = true;
        throw Error(ErrorKind::WebSocket,
                    fmt::format("WebSocket protocol error: invalid or oversized frame (close code {})",
                                wslay_event_get_status_code_sent(ctx_)));
      }
      return std::nullopt;
    }
  }
  WsMessage m = std::move(received_.front());
  received_.pop_front();
  if (m.kind == WsMessage::Kind::Close) close_taken_ = true;
  return m;
}

// True means next() should be called before waiting in poll, since bytes in the queue, the early
// data or the TLS layer do not make the descriptor readable.
bool WsSession::readable_without_poll() const {
  return !received_.empty() || stopped_early_ || early_at_ < early_.size() || transport_->pending();
}

void WsSession::queue(uint8_t opcode, std::span<const uint8_t> bytes) {
  if (close_taken_ || eof_) throw Error(ErrorKind::WebSocket, "WebSocket protocol error: websocket is closed");
  wslay_event_msg msg{opcode, bytes.data(), bytes.size()};
  const int rv = wslay_event_queue_msg(ctx_, &msg);
  // wslay refuses messages once a close of our own is queued, a state that close_taken_ and eof_
  // do not show.
  if (rv == WSLAY_ERR_NO_MORE_MSG) throw Error(ErrorKind::WebSocket, "WebSocket protocol error: websocket is closed");
  if (rv != 0) throw Error(ErrorKind::WebSocket, fmt::format("WebSocket protocol error: queueing failed ({})", rv));
}

void WsSession::queue_binary(std::span<const uint8_t> message) { queue(WSLAY_BINARY_FRAME, message); }
void WsSession::queue_ping(std::span<const uint8_t> payload) { queue(WSLAY_PING, payload); }

void WsSession::queue_close() {
  const int rv = wslay_event_queue_close(ctx_, 0, nullptr, 0);
  if (rv != 0) throw Error(ErrorKind::WebSocket, "WebSocket protocol error: websocket is closed");
}

bool WsSession::flush() {
  if (error_ || eof_) fail(-1, "send");
  if (!transport_->flush_held()) return false;
  if (wslay_event_want_write(ctx_)) {
    const int rv = wslay_event_send(ctx_);
    if (rv != 0) fail(rv, "send");
  }
  // wslay counts bytes as sent once the transport has taken them, so its empty queue is not
  // enough: the last TLS write may still be held back.
  return wslay_event_want_write(ctx_) == 0 && transport_->flush_held();
}

std::string debug_form(const WsMessage& m) {
  auto bytes = [&] {
    std::string out = "[";
    // Shows at most 32 bytes as decimal numbers: the payload 1, 2, 3 in a binary message gives
    // Binary([1, 2, 3]), and a longer one ends in two dots.
    for (size_t i = 0; i < m.data.size() && i < 32; ++i) out += fmt::format("{}{}", i ? ", " : "", m.data[i]);
    if (m.data.size() > 32) out += ", ..";
    return out + "]";
  };
  switch (m.kind) {
    case WsMessage::Kind::Text: return fmt::format("Text({:?})", utf8_lossy(m.data));
    case WsMessage::Kind::Binary: return fmt::format("Binary({})", bytes());
    case WsMessage::Kind::Ping: return fmt::format("Ping({})", bytes());
    case WsMessage::Kind::Pong: return fmt::format("Pong({})", bytes());
    case WsMessage::Kind::Close: break;
  }
  return fmt::format("Close(code={}, reason={:?})", m.close_code, utf8_lossy(m.data));
}

// ---- upgrade exchange ----

std::string ws_accept_for(std::string_view key) {
  Sha1 h;
  h.update(key);
  h.update(std::string_view("258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
  const auto digest = h.finish();
  // The raw 20-byte digest is encoded, not its hex text, which gives 28 characters.
  return base64_encode(std::span<const uint8_t>(digest));
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast matters because tolower is undefined for negative values, which a plain char
           // above 127 can have.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

[[noreturn]] void bad_answer(std::string_view what) {
  throw Error(ErrorKind::WebSocket, fmt::format("WebSocket protocol error: bad handshake answer: {}", what));
}

}  // namespace

std::optional<UpgradeAnswer> parse_upgrade_answer(std::span<const uint8_t> bytes) {
  const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const size_t end = all.find("\r\n\r\n");
  // An incomplete head is no error: the caller adds bytes and parses again from the start. The
  // size check stops a peer that never sends the empty line.
  if (end == std::string_view::npos) {
    if (all.size() > kMaxUpgradeHead) bad_answer("head larger than 16 KiB");
    return std::nullopt;
  }
  // The four bytes of the empty line count too: an end of 16380 gives exactly 16384 and passes,
  // 16381 is refused.
  if (end + 4 > kMaxUpgradeHead) bad_answer("head larger than 16 KiB");
  UpgradeAnswer out;
  out.head_len = end + 4;
  std::string_view head = all.substr(0, end);
  const size_t eol = head.find("\r\n");
  const std::string_view status_line = head.substr(0, eol);
  head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  // "HTTP/1.1 101 Switching Protocols"
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ') {
    bad_answer("no HTTP/1.x status line");
  }
  uint16_t status = 0;
  // In "HTTP/1.1 101" the minor version is at index 7, the space at 8 and the status at 9 to 11,
  // hence the minimum length of 12. The reason text may be missing.
  for (size_t i = 9; i < 12; ++i) {
    const char c = status_line[i];
    if (c < '0' || c > '9') bad_answer("status is not three digits");
    status = static_cast<uint16_t>(status * 10 + (c - '0'));
  }
  // Without this check "HTTP/1.1 1011" would pass as status 101.
  if (status_line.size() > 12 && status_line[12] != ' ') bad_answer("status is not three digits");
  out.status = status;
  while (!head.empty()) {
    const size_t e = head.find("\r\n");
    const std::string_view line = head.substr(0, e);
    head = e == std::string_view::npos ? std::string_view() : head.substr(e + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) bad_answer("header line without a name");
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    // Names are compared without regard to case, as HTTP requires. If a header is repeated, the
    // last one wins.
    if (iequals(name, "sec-websocket-accept")) {
      out.accept = std::string(value);
    } else if (iequals(name, "content-length")) {
      uint64_t n = 0;
      // Eighteen digits stay below 10^18, so the sum below cannot overflow 64 bits.
      if (value.empty() || value.size() > 18) bad_answer("bad content-length");
      for (char c : value) {
        if (c < '0' || c > '9') bad_answer("bad content-length");
        n = n * 10 + static_cast<uint64_t>(c - '0');
      }
      out.content_length = n;
    }
  }
  return out;
}

// Arguments are inserted exactly as given. The expected accept value comes from passing the same
// key to ws_accept_for().
std::string upgrade_request(std::string_view host, std::string_view target, std::string_view key,
                            std::span<const std::pair<std::string, std::string>> extra) {
  std::string out = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: {}\r\n",
      target, host, key);
  for (const auto& [name, value] : extra) out += fmt::format("{}: {}\r\n", name, value);
  // The empty line ends the head; without it the server would go on waiting for headers.
  out += "\r\n";
  return out;
}

}  // namespace vorn::hub
