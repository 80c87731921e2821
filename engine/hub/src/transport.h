// What the master and its clients see of a session transport: client identities, the hello
// record, read results and hub events, the transport error, and the four interfaces.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/error.h"
#include "base/log.h"
#include "base/msg_codec.h"
#include "base/uuid.h"

namespace vorn::hub {

inline constexpr std::string_view kLogTarget = "hub";

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using std::chrono::nanoseconds;

// A shared, immutable byte buffer, or a slice of one (received messages are slices of the
// decompressed frame content).
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::vector<uint8_t> v)
      : owner_(std::make_shared<const std::vector<uint8_t>>(std::move(v))), off_(0), len_(owner_->size()) {}
  Bytes(std::shared_ptr<const std::vector<uint8_t>> owner, size_t off, size_t len)
      : owner_(std::move(owner)), off_(off), len_(len) {}
  static Bytes copy(std::span<const uint8_t> s) { return Bytes(std::vector<uint8_t>(s.begin(), s.end())); }
  static Bytes from(std::string_view s) { return copy({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }

  const uint8_t* data() const { return owner_ ? owner_->data() + off_ : nullptr; }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::span<const uint8_t> span() const { return {data(), len_}; }
  std::string_view str() const { return {reinterpret_cast<const char*>(data()), len_}; }
  std::vector<uint8_t> to_vector() const { return {data(), data() + len_}; }
  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.len_ == b.len_ && std::equal(a.data(), a.data() + a.len_, b.data());
  }

 private:
  std::shared_ptr<const std::vector<uint8_t>> owner_;
  size_t off_ = 0;
  size_t len_ = 0;
};

using ChildNum = uint64_t;

// Identity of a transport client. The kind's value is the variant index of the encoding.
struct ClientKey {
  enum class Kind : uint8_t { Vassal = 0, Worker = 1, App = 2 };
  Kind kind = Kind::Vassal;
  ChildNum num = 0;  // Vassal, Worker
  Uuid app;          // App

  static ClientKey vassal(ChildNum n) { return {Kind::Vassal, n, {}}; }
  static ClientKey worker(ChildNum n) { return {Kind::Worker, n, {}}; }
  static ClientKey app_session(Uuid u) { return {Kind::App, 0, u}; }

  // "vassal #12", "worker #3", "app[<uuid>]": the connection name in log lines.
  std::string pretty() const;
  // The kind word and the id text of the tunnel connect URL.
  std::pair<std::string, std::string> split() const;

  friend bool operator==(const ClientKey& a, const ClientKey& b) {
    return a.kind == b.kind && (a.kind == Kind::App ? a.app == b.app : a.num == b.num);
  }
};

void encode(MsgWriter& w, const ClientKey& k);
void decode(MsgReader& r, ClientKey& k);

// The record every client opens its connection with.
struct HelloMsg {
  ClientKey key;
  std::string addr;
  std::vector<uint8_t> data;
  Uuid process_uuid;
  static auto msg_fields(auto& self) { return std::tie(self.key, self.addr, self.data, self.process_uuid); }
};
using TunnelHello = HelloMsg;

// The secret of one run: 32 random bytes the master makes and hands only to its own
// processes (the environment of what it forks, the election entry for other nodes). A direct
// hello must present it; it never appears in a log line, so it has no text form but the
// environment's.
class RunSecret {
 public:
  static constexpr size_t kLen = 32;
  // The environment variable that carries it to the run's processes (64 hex digits).
  static constexpr std::string_view kEnvVar = "VORN_RUN_SECRET";

  // Empty: presents nothing, and a hub holding it accepts only an empty one (tests).
  RunSecret() = default;
  static RunSecret generate();
  // Exactly kLen bytes; none for any other length.
  static std::optional<RunSecret> from_bytes(std::span<const uint8_t> bytes);
  // kLen bytes as lower- or upper-case hex; none for anything else.
  static std::optional<RunSecret> from_hex(std::string_view text);
  // From kEnvVar; empty when unset or malformed.
  static RunSecret from_env();

  bool empty() const { return bytes_.empty(); }
  std::span<const uint8_t> bytes() const { return bytes_; }
  std::string to_hex() const;
  // Compares in time independent of where the bytes differ.
  bool matches(std::span<const uint8_t> presented) const;
  // Sets kEnvVar in this process (empty: unsets it), for the processes it starts from now.
  void export_to_env() const;

  // Not in constant time: for tests and records, never for a presented secret.
  friend bool operator==(const RunSecret&, const RunSecret&) = default;

 private:
  std::vector<uint8_t> bytes_;
};

// What a direct client sends before its first frame: the hello, then the run's secret. A
// hello from before the secret (nothing after the hello) decodes with an empty secret.
struct DirectHello {
  HelloMsg hello;
  std::vector<uint8_t> secret;
};
void encode(MsgWriter& w, const DirectHello& h);
void decode(MsgReader& r, DirectHello& h);

struct ReadResult {
  enum class Kind : uint8_t { Messages, Timeout, Closed };
  Kind kind = Kind::Timeout;
  std::vector<Bytes> messages;  // Messages: one or more, in arrival order

  static ReadResult timeout() { return {Kind::Timeout, {}}; }
  static ReadResult closed() { return {Kind::Closed, {}}; }
  static ReadResult of(std::vector<Bytes> m) { return {Kind::Messages, std::move(m)}; }
};

struct PollEvent {
  enum class Kind : uint8_t { Hello, Message, Disconnected, ExtraFd };
  Kind kind = Kind::Message;
  HelloMsg hello;      // Hello
  ClientKey key;       // Message, Disconnected
  Bytes data;          // Message
  std::string reason;  // Disconnected: empty when the connection simply ended
  size_t index = 0;    // ExtraFd
};

struct ThreadHandler {
  std::function<void(Bytes)> on_message;
  std::optional<std::pair<std::function<void()>, nanoseconds>> tick;
  std::optional<nanoseconds> max_wait;
};

enum class ErrorKind : uint8_t { Http, WebSocket, Tls, Io, Errno, Generic, Encoding };

// The transport error. Its text is the variant's display ("IO error: ...", "Errno EPIPE: ...").
class Error : public CodedError<ErrorKind> {
 public:
  using CodedError::CodedError;

  static Error io(const IoError& e);
  static Error io(IoErrorKind kind, std::string_view text);
  static Error from_errno(int err);
  // The context text followed by the cause's chain (call inside a catch block for the cause).
  static Error generic(std::string context, std::exception_ptr cause = std::current_exception());
  static Error encoding(const vorn::Error& e);
  static Error http(uint16_t status, std::string body);

  // The I/O error kind of an `Io` error.
  std::optional<IoErrorKind> io_kind() const { return io_kind_; }
  int err_no() const { return errno_; }

 private:
  std::optional<IoErrorKind> io_kind_;
  int errno_ = 0;
};

// "EPIPE: Broken pipe".
std::string errno_text(int err);

class ClientConn {
 public:
  virtual ~ClientConn() = default;
  virtual void send(Bytes message, bool flush) = 0;
  virtual ReadResult read(std::optional<nanoseconds> timeout) = 0;
  virtual void shutdown() = 0;
  // A descriptor that polls readable when the peer may have sent something, for a caller that
  // polls it beside its own; -1 when the connection has none.
  virtual int ready_fd() const { return -1; }
};

class FdClientConn : public ClientConn {
 public:
  virtual int as_fd() const = 0;
  int ready_fd() const override { return as_fd(); }
  virtual Instant next_wake(Instant now) = 0;
};

class BgClient;

class ClientConnFactory {
 public:
  virtual ~ClientConnFactory() = default;
  virtual std::unique_ptr<FdClientConn> connect(const ClientKey& key, std::vector<uint8_t> hello_data) = 0;
  virtual std::unique_ptr<BgClient> connect_bg(const ClientKey& key, std::vector<uint8_t> hello_data,
                                               ThreadHandler handler) = 0;
};

class Hub {
 public:
  virtual ~Hub() = default;
  // An absent time-out waits without limit.
  virtual std::vector<PollEvent> poll(std::optional<nanoseconds> timeout, std::span<const int> extra_fds) = 0;
  virtual void send(const ClientKey& key, const Uuid& process_uuid, std::vector<uint8_t> message) = 0;
  virtual void close_client(const ClientKey& key, const Uuid& process_uuid) = 0;
  virtual void shutdown() = 0;
};

// Encodes `value` with the binary message encoding and sends it.
template <class T>
void client_send_msg(ClientConn& conn, const T& value, bool flush) {
  std::vector<uint8_t> bytes;
  try {
    bytes = encode_msg(value);
  } catch (const vorn::Error& e) {
    throw Error::encoding(e);
  }
  if (bytes.size() > 1048576) log::debug(kLogTarget, "Sending large message: {} kb", bytes.size() / 1024);
  conn.send(Bytes(std::move(bytes)), flush);
}

}  // namespace vorn::hub

template <>
struct std::hash<vorn::hub::ClientKey> {
  size_t operator()(const vorn::hub::ClientKey& k) const noexcept {
    const size_t h = k.kind == vorn::hub::ClientKey::Kind::App ? std::hash<vorn::Uuid>()(k.app) : std::hash<uint64_t>()(k.num);
    return h * 31 + static_cast<size_t>(k.kind);
  }
};

template <>
struct fmt::formatter<vorn::hub::ClientKey> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vorn::hub::ClientKey& k, Ctx& ctx) const {
    using K = vorn::hub::ClientKey::Kind;
    switch (k.kind) {
      case K::Vassal: return fmt::format_to(ctx.out(), "vassal{}", k.num);
      case K::Worker: return fmt::format_to(ctx.out(), "jw{}", k.num);
      case K::App: break;
    }
    return fmt::format_to(ctx.out(), "app-{}", k.app);
  }
};
