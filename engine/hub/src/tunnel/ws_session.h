// One client websocket over a byte transport (plain TCP, TLS, or memory in tests): our own
// upgrade exchange, and wslay's framing with no I/O of its own, so the socket can stay
// non-blocking and be waited on with poll.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "hub/transport.h"

struct wslay_event_context;

namespace vorn::hub {

// The upgrade answer's head may be this long, an error answer's body this long.
inline constexpr size_t kMaxUpgradeHead = 16 * 1024;
inline constexpr size_t kMaxUpgradeErrorBody = 64 * 1024;

// Outcome of one transport read or write.
struct IoStep {
  enum class Kind : uint8_t { Done, WouldBlock, Eof };
  Kind kind = Kind::Done;
  size_t n = 0;
};

// The bytes under a websocket. Failures throw the transport `Error`.
class WsTransport {
 public:
  virtual ~WsTransport() = default;
  virtual IoStep read(uint8_t* buf, size_t len) = 0;
  // May take the bytes over and write them later (a TLS record that must be retried with
  // the same bytes); `flush_held` then writes them out.
  virtual IoStep write(const uint8_t* data, size_t len) = 0;
  // True once nothing is held back any more.
  virtual bool flush_held() { return true; }
  // Bytes already read from the socket and decrypted, which poll cannot see.
  virtual bool pending() const { return false; }
  virtual int fd() const { return -1; }
};

// Plain TCP: send with MSG_NOSIGNAL, so a peer gone away is an error, never SIGPIPE.
class PlainTransport final : public WsTransport {
 public:
  explicit PlainTransport(UniqueFd fd) : fd_(std::move(fd)) {}
  IoStep read(uint8_t* buf, size_t len) override;
  IoStep write(const uint8_t* data, size_t len) override;
  int fd() const override { return fd_.get(); }

 private:
  UniqueFd fd_;
};

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// TLS over a socket whose BIO sends with MSG_NOSIGNAL.
class TlsTransport final : public WsTransport {
 public:
  TlsTransport(UniqueFd fd, std::unique_ptr<SSL_CTX, SslCtxFree> ctx, std::unique_ptr<SSL, SslFree> ssl,
               std::shared_ptr<const void> keep_alive);
  ~TlsTransport() override;
  IoStep read(uint8_t* buf, size_t len) override;
  IoStep write(const uint8_t* data, size_t len) override;
  bool flush_held() override;
  bool pending() const override { return SSL_pending(ssl_.get()) > 0; }
  int fd() const override { return fd_.get(); }
  SSL* ssl() const { return ssl_.get(); }

 private:
  IoStep write_now(const uint8_t* data, size_t len);
  UniqueFd fd_;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  std::shared_ptr<const void> keep_alive_;  // what the verification callback points to
  std::vector<uint8_t> held_;               // a write that must be retried as it was
};

// Reads from a buffer in chunks of at most `chunk` bytes (then would-block, or end of
// stream with `eof_at_end`); keeps what is written. For tests and fuzzing.
class MemoryTransport final : public WsTransport {
 public:
  MemoryTransport(std::vector<uint8_t> input, size_t chunk, bool eof_at_end)
      : input_(std::move(input)), chunk_(chunk), eof_at_end_(eof_at_end) {}
  IoStep read(uint8_t* buf, size_t len) override;
  IoStep write(const uint8_t* data, size_t len) override;
  bool pending() const override { return pos_ < input_.size(); }
  void feed(std::span<const uint8_t> more) { input_.insert(input_.end(), more.begin(), more.end()); }
  const std::vector<uint8_t>& written() const { return written_; }

 private:
  std::vector<uint8_t> input_;
  size_t pos_ = 0;
  size_t chunk_;
  bool eof_at_end_;
  std::vector<uint8_t> written_;
};

// A BIO on `fd` (not owned) that reads with recv and writes with send(MSG_NOSIGNAL).
BIO* new_nosignal_socket_bio(int fd);

// A received websocket message.
struct WsMessage {
  enum class Kind : uint8_t { Binary, Text, Ping, Pong, Close };
  Kind kind = Kind::Binary;
  std::vector<uint8_t> data;  // Close: the reason
  uint16_t close_code = 0;    // Close: 0 when the frame carried no code
  bool close_frame_empty = false;
};

// "Binary(12 bytes)", "Text(\"...\")", "Ping([..])": the message in its debug form.
std::string debug_form(const WsMessage& m);

class WsSession {
 public:
  // `early`: bytes that arrived behind the upgrade answer. `max_message` bounds what is
  // buffered for one received message.
  WsSession(std::unique_ptr<WsTransport> transport, std::vector<uint8_t> early, uint64_t max_message);
  ~WsSession();
  WsSession(const WsSession&) = delete;
  WsSession& operator=(const WsSession&) = delete;

  // The next received message, or nothing when the transport would block. Throws the
  // transport error, a protocol error, or "websocket is closed" once the peer's close was
  // taken.
  std::optional<WsMessage> next();
  // Whether `next` may find a message without the socket becoming readable.
  bool readable_without_poll() const;

  void queue_binary(std::span<const uint8_t> message);
  void queue_ping(std::span<const uint8_t> payload);
  void queue_close();  // without code
  // Writes what is queued; true when all of it went out, false when the socket would block.
  bool flush();

  WsTransport& transport() { return *transport_; }
  int fd() const { return transport_->fd(); }

 private:
  friend struct WsCallbacks;
  void queue(uint8_t opcode, std::span<const uint8_t> bytes);
  [[noreturn]] void fail(int rv, const char* what);

  std::unique_ptr<WsTransport> transport_;
  std::vector<uint8_t> early_;
  size_t early_at_ = 0;
  uint64_t max_message_;
  wslay_event_context* ctx_ = nullptr;
  std::deque<WsMessage> received_;
  std::exception_ptr error_;  // raised inside a callback
  bool eof_ = false;
  bool stopped_early_ = false;
  bool close_taken_ = false;
};

// ---- upgrade exchange ----

// The Sec-WebSocket-Accept value for a key: Base64 of SHA-1 of key and the protocol GUID.
std::string ws_accept_for(std::string_view key);

struct UpgradeAnswer {
  uint16_t status = 0;
  size_t head_len = 0;  // up to and including the empty line
  std::optional<std::string> accept;
  std::optional<uint64_t> content_length;
};

// The answer's head once the empty line is in `bytes`; nothing while it is not. Throws
// `Error` (WebSocket) on a malformed head or one longer than kMaxUpgradeHead.
std::optional<UpgradeAnswer> parse_upgrade_answer(std::span<const uint8_t> bytes);

// The request text: GET of `target` (path and query) with the standard handshake headers
// and `extra` headers.
std::string upgrade_request(std::string_view host, std::string_view target, std::string_view key,
                            std::span<const std::pair<std::string, std::string>> extra);

}  // namespace vorn::hub
