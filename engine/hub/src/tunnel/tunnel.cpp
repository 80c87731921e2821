/*
 * Carries hub and client sessions over a websocket to a relay server. The hub end serves all its
 * clients through one websocket and keeps a peer link per client key; the client end has one
 * websocket and one peer link. Outgoing messages are queued in a peer link, come out of
 * `get_outbound` as frames and go to the websocket; incoming frames take the opposite way through
 * `decode`. The websocket may reconnect inside a call, so `drain_reconnects` follows such calls,
 * on success and on failure, to tell the peer links before they are asked for the next frame.
 */
#include "hub/tunnel/tunnel.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/base64.h"
#include "hub/receive_wait.h"
#include "infra/process.h"

namespace vorn::hub {

namespace {

// A message longer than one frame can carry is the caller's error.
void check_len(size_t len) {
  // The length check throws an IoError; it is rethrown as the transport's own error, the type that
  // callers of `send` handle.
  try {
    check_message_len(len);
  } catch (const IoError& e) {
    throw Error::io(e);
  }
}

uint32_t own_pid() { return static_cast<uint32_t>(infra::get_current_pid()); }

PollEvent event_of(PollEvent::Kind kind, const ClientKey& key) {
  PollEvent ev;
  ev.kind = kind;
  ev.key = key;
  return ev;
}

// Splits a received link frame and hands it to the peer link; nothing for a frame shorter
// than its header (a relay or peer fault, logged).
std::optional<std::vector<Bytes>> decode_frame(PeerLink& peer, std::span<const uint8_t> frame) {
  if (frame.size() < kFrameHeaderLen) {
    log::error(kLogTarget, "conn {}: dropping a {}-byte frame, shorter than its {}-byte header", peer.name, frame.size(),
               kFrameHeaderLen);
    // Not the same as an empty vector, which stands for a frame that delivered no messages. The
    // hub skips the frame on this result, while the client fails its read.
    return std::nullopt;
  }
  // `first` needs at least a full header, which the check above ensures; a frame of exactly 32
  // bytes gives an empty body.
  return peer.decode(frame.first<kFrameHeaderLen>(), frame.subspan(kFrameHeaderLen));
}

}  // namespace

Tunnel2HubMsg decode_tunnel2hub(std::span<const uint8_t> bytes) { return decode_msg_exact<Tunnel2HubMsg>(bytes); }

std::vector<uint8_t> encode_hub2tunnel(const Hub2TunnelMsg& msg) {
  try {
    return encode_msg(msg);
  } catch (const vorn::Error& e) {
    fatal(fmt::format("encoding a relay message failed: {}", e.message()));
  }
}

// ---------------------------------------------------------------------------------------------
// TunnelFactory

std::unique_ptr<FdClientConn> TunnelFactory::connect(const ClientKey& key, std::vector<uint8_t> hello_data) {
  return TunnelClient::create(*this, key, std::move(hello_data));
}

std::unique_ptr<BgClient> TunnelFactory::connect_bg(const ClientKey& key, std::vector<uint8_t> hello_data,
                                                    ThreadHandler handler) {
  auto client = TunnelClient::create(*this, key, std::move(hello_data));
  return BgClient::create(std::move(client), std::move(handler));
}

// ---------------------------------------------------------------------------------------------
// TunnelHub

std::unique_ptr<TunnelHub> TunnelHub::create(TunnelFactory factory) {
  const std::string url = fmt::format("wss://{}/tunnel/listen/{}", kRelayName, factory.session_id.to_string());
  WebsockLink link = WebsockLink::connect("listener", url, factory);
  log::info(kLogTarget, "Listener connected to tunnel server at {}, url={}", factory.server, url);
  return std::unique_ptr<TunnelHub>(new TunnelHub(std::move(factory), std::move(link)));
}

void TunnelHub::send_on_link(const Hub2TunnelMsg& msg) {
  try {
    link_.send(encode_hub2tunnel(msg));
  } catch (...) {
    // The send may have reconnected before it failed, so the peer links are told before the error
    // goes on.
    drain_reconnects();
    throw;
  }
  drain_reconnects();
}

void TunnelHub::drain_reconnects() {
  for (const WebsockEvent& ev : link_.take_events()) {
    const nanoseconds holdoff = reconnect_holdoff(factory_.link_config, ev.backoff);
    // All peers share this websocket, so one reconnection concerns each of them, and all get the
    // same holdoff.
    for (auto& [key, peer] : peers_) peer.handle_reconnected(holdoff);
  }
}

// Takes at most one frame from each peer and sends them in one batch. Peers with nothing queued
// are asked too, since an acknowledgement or a replay may be due.
void TunnelHub::flush_outbound() {
  if (peers_.empty()) return;
  std::vector<std::vector<uint8_t>> messages;
  for (auto& [key, peer] : peers_) {
    if (auto frame = peer.get_outbound()) messages.push_back(encode_hub2tunnel(HubSend{key, std::move(*frame)}));
  }
  if (messages.empty()) return;
  try {
    link_.send_all(messages);
  } catch (...) {
    drain_reconnects();
    throw;
  }
  drain_reconnects();
}

// The earliest moment at which `poll` has something to do: a ping, the receive deadline, the
// caller's time-out or a peer's timer. With now at 100 s, a ping at 110 s, the receive deadline at
// 120 s, a time-out of 20 s and a peer timer at 101 s the result is 101 s, so `poll` can return
// without events before the caller's time-out.
Instant TunnelHub::wake_at(Instant now, std::optional<nanoseconds> timeout) const {
  Instant wake = std::max(now, std::min(link_.next_ping_at, link_.recv_deadline));
  if (timeout) wake = std::min(wake, now + *timeout);
  for (const auto& [key, peer] : peers_) {
    if (auto w = peer.next_wake()) wake = std::min(wake, *w);
  }
  return wake;
}

std::vector<PollEvent> TunnelHub::poll(std::optional<nanoseconds> timeout, std::span<const int> extra_fds) {
  // An error held back by the previous call comes out here, before the link is touched; the
  // exchange clears it, so it is thrown once.
  if (carried_error_) std::rethrow_exception(std::exchange(carried_error_, nullptr));
  const Instant now = Clock::now();
  try {
    // Both calls come before `flush_outbound`: if either reconnects, the peers must know it before
    // they build frames.
    link_.check_liveness(now);
    link_.ping(now);
  } catch (...) {
    drain_reconnects();
    throw;
  }
  drain_reconnects();
  flush_outbound();

  std::vector<pollfd> fds;
  // The link has slot 0 and the caller's descriptor i has slot 1 + i; the scan of the results
  // below relies on this.
  fds.push_back({link_.fd(), POLLIN, 0});
  for (int fd : extra_fds) fds.push_back({fd, POLLIN, 0});
  // Decrypted or framed bytes are not seen by poll: look, but do not wait.
  const bool buffered = link_.readable_without_poll();
  const int ms = buffered ? 0 : poll_ms(now, wake_at(now, timeout));
  const Instant waiting = Clock::now();
  const int r = ::poll(fds.data(), fds.size(), ms);
  // A poll with a zero time-out cannot block, so it adds nothing to the wait total.
  if (ms != 0) detail::add_receive_wait(Clock::now() - waiting);
  if (r < 0) {
    // Saved at once, because the logging below may change errno.
    const int err = errno;
    if (err == EINTR) {
      log::debug(kLogTarget, "listener poll: EINTR, returning empty events");
      return {};
    }
    log::warn(kLogTarget, "listener poll: errno {}", err);
    throw Error::io(io_error_from_errno(err, ""));
  }

  std::vector<PollEvent> events;
  // poll reports errors and hangups even when only POLLIN was asked for. They count as ready, so
  // that the descriptor's owner reads it and finds the failure.
  constexpr short kReady = POLLIN | POLLERR | POLLHUP | POLLNVAL;
  for (size_t i = 0; i < extra_fds.size(); ++i) {
    if (fds[1 + i].revents & kReady) {
      PollEvent ev;
      ev.kind = PollEvent::Kind::ExtraFd;
      ev.index = i;
      events.push_back(std::move(ev));
    }
  }
  try {
    if (buffered || (fds[0].revents & kReady)) {
      // Reads without waiting until the link has nothing more, because bytes it has already
      // buffered would not wake the next poll. A closed link is an error here, not an event.
      while (true) {
        ReadResult r;
        try {
          r = link_.read(nanoseconds::zero());
        } catch (...) {
          drain_reconnects();
          throw;
        }
        drain_reconnects();
        if (r.kind == ReadResult::Kind::Timeout) break;
        if (r.kind == ReadResult::Kind::Closed) throw Error::io(IoErrorKind::Other, "tunnel server closed");
        for (const Bytes& m : r.messages) handle_message(m.span(), events);
      }
    }
    // Decoding may have made acknowledgements or replays due; they go out now instead of at the
    // next call.
    flush_outbound();
  } catch (...) {
    // Messages the peer links took are acknowledged to their senders: they must reach the
    // master even though this call failed.
    if (events.empty()) throw;
    // Kept for the next `poll`, which throws it first. An ExtraFd event alone is also enough to
    // delay the error.
    carried_error_ = std::current_exception();
  }
  return events;
}

// Applies one relay message to the peer table and appends the resulting events. It sends nothing
// itself: clients to be closed are put in `to_close` for the caller.
void apply_relay_message(std::unordered_map<ClientKey, PeerLink>& peers, const PeerLinkConfig& config,
                         std::span<const uint8_t> bytes, std::vector<PollEvent>& events,
                         std::vector<ClientKey>& to_close) {
  Tunnel2HubMsg msg;
  try {
    msg = decode_tunnel2hub(bytes);
  } catch (const vorn::Error& e) {
    log::error(kLogTarget, "listener: dropping an undecodable relay message ({} bytes): {}", bytes.size(), e);
    return;
  }
  if (auto* h = std::get_if<RelayHello>(&msg)) {
    // Copied, because the hello is moved into the event below while the key is still needed.
    const ClientKey key = h->hello.key;
    auto it = peers.find(key);
    // A repeated hello from the same process must keep the existing link; a new one would lose its
    // serials and its unacknowledged messages.
    if (it != peers.end() && it->second.uuid == h->hello.process_uuid) {
      log::debug(kLogTarget, "ignoring duplicate Hello for {} (same uuid {})", key, h->hello.process_uuid);
      return;
    }
    // Another UUID under a known key is a new process. Its link replaces the old one together with
    // all that was queued there, and the owner sees just the new Hello, without a Disconnected for
    // the old process.
    peers.insert_or_assign(key, PeerLink::create(key.pretty(), config, h->hello.process_uuid, own_pid()));
    PollEvent ev;
    ev.kind = PollEvent::Kind::Hello;
    ev.hello = std::move(h->hello);
    events.push_back(std::move(ev));
  } else if (auto* d = std::get_if<RelayDisconnected>(&msg)) {
    log::info(kLogTarget, "client {} disconnected: {}", d->key, d->reason);
    // The key may be absent, for example after `close_client` removed it; the event is reported
    // all the same.
    peers.erase(d->key);
    PollEvent ev = event_of(PollEvent::Kind::Disconnected, d->key);
    ev.reason = std::move(d->reason);
    events.push_back(std::move(ev));
  } else if (auto* data = std::get_if<RelayData>(&msg)) {
    auto it = peers.find(data->key);
    // Possible when data was still on its way while the client was closed; without a link there is
    // no serial state to decode it with.
    if (it == peers.end()) {
      log::warn(kLogTarget, "message from unknown client {}, ignoring", data->key);
      return;
    }
    PeerLink& peer = it->second;
    auto messages = decode_frame(peer, data->bytes);
    if (!messages) return;
    for (Bytes& m : *messages) {
      PollEvent ev = event_of(PollEvent::Kind::Message, data->key);
      ev.data = std::move(m);
      events.push_back(std::move(ev));
    }
    // Checked after the loop, so the messages that `decode` returned reach the owner ahead of the
    // Disconnected event.
    if (const auto& broken = peer.broken()) {
      // This client's stream lost messages (a fresh link met an old replay): end the client,
      // not the master.
      PollEvent ev = event_of(PollEvent::Kind::Disconnected, data->key);
      // `broken` refers into the peer link, so the reason is copied before the erase below
      // destroys it.
      ev.reason = *broken;
      events.push_back(std::move(ev));
      to_close.push_back(data->key);
      peers.erase(it);
    }
  } else if (auto* e = std::get_if<RelayError>(&msg)) {
    // Only logged: the message names no client here, and the hub's connection goes on.
    log::warn(kLogTarget, "tunnel server: {}", e->text);
  }
}

void TunnelHub::handle_message(std::span<const uint8_t> bytes, std::vector<PollEvent>& events) {
  std::vector<ClientKey> to_close;
  apply_relay_message(peers_, factory_.link_config, bytes, events, to_close);
  // These clients are already out of `peers_`, so a reconnection during the send no longer reaches
  // their links.
  for (const ClientKey& key : to_close) send_on_link(HubClose{key});
}

void TunnelHub::send(const ClientKey& key, const Uuid& process_uuid, std::vector<uint8_t> message) {
  try {
    link_.check_liveness(Clock::now());
  } catch (...) {
    drain_reconnects();
    throw;
  }
  drain_reconnects();
  auto it = peers_.find(key);
  // An unknown key is an error for the caller, while a known key with another process below is
  // only logged and the message dropped.
  if (it == peers_.end()) throw Error::io(IoErrorKind::NotConnected, fmt::format("unknown client {}", key));
  PeerLink& peer = it->second;
  // The key may have passed to a new process since the caller last looked; that process must not
  // receive a message meant for its predecessor.
  if (peer.uuid != process_uuid) {
    log::debug(kLogTarget, "dropping message to {}: it was for process {}, the key now has process {}", key,
               process_uuid, peer.uuid);
    return;
  }
  check_len(message.size());
  peer.queue(Bytes(std::move(message)));
  auto frame = peer.get_outbound();
  // Without a frame, as may happen during a holdoff, the message stays with the peer link, and a
  // later `flush_outbound` asks again.
  if (frame) send_on_link(HubSend{key, std::move(*frame)});
}

void TunnelHub::close_client(const ClientKey& key, const Uuid& process_uuid) {
  auto it = peers_.find(key);
  // The UUID check keeps a late close for an old process from ending the new one that took over
  // its key.
  if (it == peers_.end() || it->second.uuid != process_uuid) {
    log::debug(kLogTarget, "not closing {}: process {} is not the one on it", key, process_uuid);
    return;
  }
  log::debug(kLogTarget, "sending close to client {} process {}", key, process_uuid);
  // Erased before the send, so the client is gone from the table even if the send throws. No
  // Disconnected event is made here.
  peers_.erase(it);
  send_on_link(HubClose{key});
}

void TunnelHub::shutdown() { link_.close(); }

// ---------------------------------------------------------------------------------------------
// TunnelClient

std::string TunnelClient::connect_url(const Uuid& session, const ClientKey& key, std::span<const uint8_t> hello,
                                      const Uuid& process_uuid) {
  const auto [kind, id] = key.split();
  // Worker 3 gives the path `/tunnel/connect/<session>/worker/3`. The hello bytes use the URL-safe
  // base64 alphabet, since `+` and `/` have meanings of their own in a URL.
  return fmt::format("wss://{}/tunnel/connect/{}/{}/{}?hellodata={}&process_uuid={}", kRelayName, session.to_string(),
                     kind, id, base64_encode(hello, kBase64UrlSafe), process_uuid.to_string());
}

std::unique_ptr<TunnelClient> TunnelClient::create(const TunnelFactory& factory, const ClientKey& key,
                                                   std::vector<uint8_t> hello) {
  // One UUID serves both the peer link and the connect URL. Being new for each client, it tells
  // this one from an earlier client with the same key.
  const Uuid process_uuid = Uuid::new_v4();
  PeerLink peer = PeerLink::create(key.pretty(), factory.link_config, process_uuid, own_pid());
  const std::string url = connect_url(factory.session_id, key, hello, process_uuid);
  hello.clear();
  WebsockLink link = WebsockLink::connect(key.pretty(), url, factory);
  log::info(kLogTarget, "Client {} connected to tunnel server at {}, url={}", key, factory.server, url);
  return std::unique_ptr<TunnelClient>(new TunnelClient(std::move(link), std::move(peer)));
}

// Closes without sending what is still queued; `shutdown` makes that last attempt. After
// `shutdown` this is a second close, which the link has to accept.
TunnelClient::~TunnelClient() { link_.close(); }

void TunnelClient::drain_reconnects() {
  for (const WebsockEvent& ev : link_.take_events()) {
    peer.handle_reconnected(reconnect_holdoff(link_.config(), ev.backoff));
  }
}

void TunnelClient::send(Bytes message, bool flush) {
  check_len(message.size());
  peer.queue(std::move(message));
  // Without `flush` the message waits in the peer link for the next flushing `send`, `read` or
  // `shutdown`.
  if (!flush) return;
  try {
    link_.check_liveness(Clock::now());
  } catch (...) {
    drain_reconnects();
    throw;
  }
  drain_reconnects();
  // One frame holds at most 64 MiB of content, so a backlog may need several: two queued messages
  // of 40 MiB go out as two frames. The drain inside the loop lets a reconnection during one send
  // change what the peer link gives next.
  while (auto frame = peer.get_outbound()) {
    try {
      link_.send(*frame);
    } catch (...) {
      drain_reconnects();
      throw;
    }
    drain_reconnects();
  }
}

ReadResult TunnelClient::read(std::optional<nanoseconds> timeout) {
  while (true) {
    try {
      // Runs before each wait, so unflushed messages, due acknowledgements and replays leave
      // before the thread blocks.
      if (auto frame = peer.get_outbound()) link_.send(*frame);
    } catch (...) {
      drain_reconnects();
      throw;
    }
    drain_reconnects();
    ReadResult r;
    try {
      r = link_.read(timeout);
    } catch (...) {
      drain_reconnects();
      throw;
    }
    drain_reconnects();
    // A time-out or a closed link goes back to the caller as a result; closing is not turned into
    // an error as it is in the hub's `poll`.
    if (r.kind != ReadResult::Kind::Messages) return r;
    std::vector<Bytes> out;
    for (const Bytes& frame : r.messages) {
      auto messages = decode_frame(peer, frame.span());
      if (!messages) {
        throw Error::io(IoErrorKind::InvalidData,
                        fmt::format("a {}-byte frame is shorter than its {}-byte header", frame.size(), kFrameHeaderLen));
      }
      for (Bytes& m : *messages) out.push_back(std::move(m));
    }
    // Takes precedence over the messages in `out`: once the serial order is broken, the read
    // fails.
    if (const auto& broken = peer.broken()) throw Error::io(IoErrorKind::InvalidData, *broken);
    // Frames may carry only an acknowledgement. A Messages result must hold at least one message,
    // so the loop waits again instead of returning an empty one.
    if (!out.empty()) return ReadResult::of(std::move(out));
  }
}

void TunnelClient::shutdown() {
  try {
    // One last frame for messages queued without a flush; anything beyond it is not sent.
    if (auto frame = peer.get_outbound()) link_.send(*frame);
  } catch (const Error&) {
    // Best effort: the relay may be gone.
  }
  drain_reconnects();
  link_.close();
}

Instant TunnelClient::next_wake(Instant now) {
  // An overdue timer is raised to `now`: with now at 100 s and a ping due at 95 s the result is
  // 100 s, not a moment in the past.
  Instant wake = std::max(now, std::min(link_.next_ping_at, link_.recv_deadline));
  // The peer link's own timers (acknowledgement, end of a holdoff, a requested replay); a
  // holdoff's acknowledgement waits for its end, so an armed but held deadline never spins.
  if (auto w = peer.next_wake()) wake = std::min(wake, *w);
  return wake;
}

}  // namespace vorn::hub
