// The peer link: numbers messages, packs them into LZ4-compressed frames, keeps them until the
// peer acknowledges them and replays them after a reconnection. It does no I/O: its owner
// writes what `get_outbound` returns and hands received frames to `decode`.
//
// Frame: a 32-byte header (body_len, pid with the replay flag in bit 31, serial, ack, the
// process UUID; integers u32 little-endian), then body_len bytes: the u32 content length and
// the content as one raw LZ4 block. Content: records of u32 length + message, closed by a
// zero length.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/uuid.h"
#include "hub/transport.h"

namespace vorn::hub {

inline constexpr size_t kFrameHeaderLen = 32;
inline constexpr uint32_t kReplayFlag = 0x8000'0000u;
// One frame's content stays far below LZ4's 2 GiB input limit; more queued messages go out
// in the following frames.
inline constexpr size_t kMaxFrameContent = size_t{64} << 20;
// The largest message a link takes: one record and the closing zero in one frame.
inline constexpr size_t kMaxMessageLen = kMaxFrameContent - 8;
// The largest body a frame may announce: the content length and the LZ4 bound of the
// largest input LZ4 accepts.
size_t max_frame_body_len();

struct PeerLinkConfig {
  nanoseconds ping_interval = std::chrono::seconds(15);
  nanoseconds recv_timeout = std::chrono::seconds(30);
  nanoseconds ack_delay = std::chrono::seconds(1);
  nanoseconds connect_deadline = std::chrono::seconds(300);
  nanoseconds backoff_initial = std::chrono::seconds(1);
  nanoseconds backoff_max = std::chrono::seconds(5);
  nanoseconds holdoff = std::chrono::seconds(5);
  uint64_t outbox_warn_step = 50;
  uint32_t ack_threshold = 25;
  bool strict = true;
};

struct FrameHeader {
  uint32_t body_len = 0;
  uint32_t pid = 0;
  uint32_t serial = 0;
  uint32_t ack = 0;
  Uuid uuid;

  static FrameHeader parse(std::span<const uint8_t, kFrameHeaderLen> bytes);
  std::array<uint8_t, kFrameHeaderLen> bytes() const;
};

// Throws IoError (InvalidInput) unless `len` fits in one frame.
void check_message_len(size_t len);

struct ForkedPeer {
  uint32_t pid = 0;
  uint32_t next_serial = 0;
};

class PeerLink {
 public:
  struct Idle {};
  struct Holdoff {
    Instant until;
  };
  struct AwaitReplay {
    Instant deadline;
  };
  struct ReplayRequested {};
  using State = std::variant<Idle, Holdoff, AwaitReplay, ReplayRequested>;

  static PeerLink create(std::string name, PeerLinkConfig config, Uuid uuid, uint32_t own_pid);

  // Queues a message for the next frame (never empty).
  void queue(Bytes message) { pending.push_back(std::move(message)); }

  std::optional<std::vector<uint8_t>> get_outbound();
  std::vector<Bytes> decode(std::span<const uint8_t, kFrameHeaderLen> header, std::span<const uint8_t> body);
  void handle_reconnected(nanoseconds holdoff);
  std::optional<Instant> next_wake() const;

  // Set once a peer broke the serial order on a strict link; the owner drops the connection.
  const std::optional<std::string>& broken() const { return broken_; }

  State state = Idle{};
  std::string name;
  std::vector<Bytes> pending;
  std::deque<Bytes> outbox;
  std::deque<uint32_t> frame_ends;
  PeerLinkConfig config;
  std::optional<Instant> ack_deadline;
  uint64_t warned_depth = 0;
  Uuid uuid;
  std::vector<ForkedPeer> forked;
  uint32_t own_pid = 0;
  uint32_t send_serial = 0;
  uint32_t acked = 0;
  uint32_t peer_pid = 0;
  uint32_t recv_serial = 0;
  uint32_t acked_recv = 0;

 private:
  std::vector<uint8_t> build_frame(uint32_t first_serial, bool replay);
  std::optional<std::string> broken_;
};

}  // namespace vorn::hub
