// The websocket to the tunnel relay that the hub ("listener") and every tunnel client hold:
// signed upgrade, connection attempts with doubling back-off until a deadline, pings that
// announce the liveness window, a receive deadline, reconnection on any failure (reported
// to the owner as a WebsockEvent, so its peer links replay), a force-reconnect file for
// tests, and an orderly close only in the creating process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/uuid.h"
#include "hub/peer_link.h"
#include "hub/transport.h"
#include "hub/tunnel/ws_session.h"

namespace vorn::env {
class TlsConfig;
}

namespace vorn::hub {

// The relay's fixed name: the host of every relay URL, the TLS server name.
inline constexpr std::string_view kRelayName = "talvek-web";

// The largest frame a peer link sends (header, content length, LZ4 bound of the largest
// content); the relay's messages wrap one such frame with a few bytes.
size_t max_link_frame_len();
inline size_t max_relay_message_len() { return max_link_frame_len() + 64; }

// Creates tunnel clients (tunnel.cpp); the hub and every client keep a copy in their link.
struct TunnelFactory final : public ClientConnFactory {
  std::string server;  // web service address; "http://..." means plain TCP, else TLS
  PeerLinkConfig link_config;
  std::shared_ptr<const env::TlsConfig> tls;
  Uuid session_id;

  std::unique_ptr<FdClientConn> connect(const ClientKey& key, std::vector<uint8_t> hello_data) override;
  std::unique_ptr<BgClient> connect_bg(const ClientKey& key, std::vector<uint8_t> hello_data,
                                       ThreadHandler handler) override;
};

// One completed reconnection: the back-off slept before the attempt that succeeded.
struct WebsockEvent {
  nanoseconds backoff{0};
};

class WebsockLink {
 public:
  static WebsockLink connect(std::string name, std::string url, const TunnelFactory& factory);

  WebsockLink(WebsockLink&&) noexcept = default;
  WebsockLink& operator=(WebsockLink&&) noexcept = default;
  ~WebsockLink();

  void reconnect();
  void check_liveness(Instant now);
  void ping(Instant now);
  // One message (`Messages` with exactly one), `Timeout` or `Closed`.
  ReadResult read(std::optional<nanoseconds> timeout);
  void send(std::span<const uint8_t> message);
  void send_all(std::span<const std::vector<uint8_t>> messages);
  void close();

  int fd() const { return ws_->fd(); }
  // Whether a read finds data that poll on `fd` cannot see (decrypted, or already framed).
  bool readable_without_poll() const { return ws_->readable_without_poll(); }
  std::vector<WebsockEvent> take_events() { return std::exchange(events_, {}); }
  const std::string& name() const { return name_; }
  const PeerLinkConfig& config() const { return factory_.link_config; }
  const std::string& url() const { return url_; }
  // "/tmp/vorn-tests/force_reconnect_{session}_{name without spaces and '#'}".
  std::string force_reconnect_path() const;

  Instant next_ping_at;
  Instant recv_deadline;

  // Time-out of the TCP connect and of each blocking step of the upgrade (10 s; shorter in
  // tests).
  static inline nanoseconds io_timeout = std::chrono::seconds(10);
  // Test hook: sends a ping with this payload instead of the window announcement.
  void send_test_ping(std::span<const uint8_t> payload);

 private:
  WebsockLink() = default;
  void check_process() const;
  // Queues and writes one message; on would-block waits for the socket, up to the receive
  // deadline. Throws the failure (nothing reconnected here).
  void write_message(std::span<const uint8_t> message, size_t& would_block_count);

  std::unique_ptr<WsSession> ws_;
  TunnelFactory factory_;
  std::string name_;
  std::string url_;
  std::vector<WebsockEvent> events_;
  pid_t pid_ = 0;
  // The force-reconnect file acted on that could not be removed (device, inode, mtime).
  std::optional<std::array<int64_t, 4>> stuck_file_;
};

// Milliseconds for poll from `now` until `until`: rounded up, 0 once passed, at most INT_MAX.
int poll_ms(Instant now, Instant until);

// The 8-byte ping payload: "PV01" and ping_interval + recv_timeout in milliseconds (u32 LE,
// saturating).
std::array<uint8_t, 8> ping_payload(const PeerLinkConfig& config);

// One attempt and the back-off loop around it; exposed for tests.
std::unique_ptr<WsSession> connect_ws_once(std::string_view url, const TunnelFactory& factory);
std::pair<std::unique_ptr<WsSession>, nanoseconds> connect_ws_with_backoff(std::string_view name,
                                                                           std::string_view url,
                                                                           const TunnelFactory& factory);

}  // namespace vorn::hub
