// The tunnel transport: the master's hub and its clients, each on its own websocket to the
// relay, with one peer link per client that keeps the stream ordered and replays it across
// reconnections of either side.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "hub/bg_client.h"
#include "hub/peer_link.h"
#include "hub/transport.h"
#include "hub/tunnel/tunnel_msgs.h"
#include "hub/tunnel/websock_link.h"

namespace vorn::hub {

// Holdoff after a reconnection that slept `backoff` before its last attempt.
inline nanoseconds reconnect_holdoff(const PeerLinkConfig& config, nanoseconds backoff) {
  return 2 * backoff + config.holdoff;
}

// What the hub does with one relay message: hellos make or replace peer links, frames go to
// them, messages and disconnects become events; a client whose stream broke is dropped
// and named in `to_close`. Undecodable messages and short frames are logged and dropped.
void apply_relay_message(std::unordered_map<ClientKey, PeerLink>& peers, const PeerLinkConfig& config,
                         std::span<const uint8_t> bytes, std::vector<PollEvent>& events,
                         std::vector<ClientKey>& to_close);

class TunnelHub final : public Hub {
 public:
  // Connects the "listener" link of the factory's session.
  static std::unique_ptr<TunnelHub> create(TunnelFactory factory);

  std::vector<PollEvent> poll(std::optional<nanoseconds> timeout, std::span<const int> extra_fds) override;
  void send(const ClientKey& key, const Uuid& process_uuid, std::vector<uint8_t> message) override;
  void close_client(const ClientKey& key, const Uuid& process_uuid) override;
  void shutdown() override;

  // One frame per peer link that has one, sent together.
  void flush_outbound();
  // Applies the link's reconnections to every peer link (outbox holdoff).
  void drain_reconnects();
  // Handles one relay message; appends what the master sees. Exposed for tests and fuzzing.
  void handle_message(std::span<const uint8_t> bytes, std::vector<PollEvent>& events);

  WebsockLink& link() { return link_; }
  const std::unordered_map<ClientKey, PeerLink>& peers() const { return peers_; }

 private:
  TunnelHub(TunnelFactory factory, WebsockLink link) : factory_(std::move(factory)), link_(std::move(link)) {}
  // Sends one relay message on the link and applies its reconnections (also on failure).
  void send_on_link(const Hub2TunnelMsg& msg);
  // The wake instant of `poll` for a wait of at most `timeout`.
  Instant wake_at(Instant now, std::optional<nanoseconds> timeout) const;

  TunnelFactory factory_;
  WebsockLink link_;
  std::unordered_map<ClientKey, PeerLink> peers_;
  // Events already taken from peer links when a later step failed: handed out first, the
  // error on the call after.
  std::exception_ptr carried_error_;
};

class TunnelClient final : public FdClientConn {
 public:
  static std::unique_ptr<TunnelClient> create(const TunnelFactory& factory, const ClientKey& key,
                                              std::vector<uint8_t> hello);
  ~TunnelClient() override;

  void send(Bytes message, bool flush) override;
  ReadResult read(std::optional<nanoseconds> timeout) override;
  void shutdown() override;
  int as_fd() const override { return link_.fd(); }
  Instant next_wake(Instant now) override;

  // "wss://talvek-web/tunnel/connect/{session}/{kind}/{id}?hellodata={b64}&process_uuid={uuid}".
  static std::string connect_url(const Uuid& session, const ClientKey& key, std::span<const uint8_t> hello,
                                 const Uuid& process_uuid);

  WebsockLink& link() { return link_; }
  PeerLink peer;

 private:
  TunnelClient(WebsockLink link, PeerLink peer_link) : peer(std::move(peer_link)), link_(std::move(link)) {}
  void drain_reconnects();
  WebsockLink link_;
};

}  // namespace vorn::hub
