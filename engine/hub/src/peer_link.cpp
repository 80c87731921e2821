/*
 * Turns queued messages into LZ4-compressed frames and back, and survives a lost connection by
 * replaying what the peer has not acknowledged. get_outbound decides when a frame is due and
 * build_frame packs it, moving messages from pending to outbox, where they stay until an ack read
 * by decode removes them. Messages have no serial of their own on the wire: a frame names its
 * first one and the rest count up from there. After handle_reconnected the state runs through
 * Holdoff and AwaitReplay back to Idle, and both directions read and change that state.
 */
#include "hub/peer_link.h"

#include <lz4.h>

#include <algorithm>
#include <cstring>

#include "base/fmt_util.h"

namespace vorn::hub {

namespace {

// Goes through memcpy because p may be unaligned. Integers travel in the host's byte order, so
// both ends must share it.
uint32_t get_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void put_u32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

void append_u32(std::vector<uint8_t>& out, uint32_t v) {
  const size_t at = out.size();
  out.resize(at + 4);
  put_u32(out.data() + at, v);
}

}  // namespace

// Four bytes of content length plus the worst case LZ4 needs for its largest input.
size_t max_frame_body_len() { return 4 + static_cast<size_t>(LZ4_compressBound(LZ4_MAX_INPUT_SIZE)); }

// Must mirror bytes(): four 32-bit words at offsets 0, 4, 8 and 12, then the 16 uuid bytes.
FrameHeader FrameHeader::parse(std::span<const uint8_t, kFrameHeaderLen> b) {
  FrameHeader h;
  h.body_len = get_u32(b.data());
  h.pid = get_u32(b.data() + 4);
  h.serial = get_u32(b.data() + 8);
  h.ack = get_u32(b.data() + 12);
  Uuid::Bytes u;
  std::memcpy(u.data(), b.data() + 16, 16);
  h.uuid = Uuid(u);
  return h;
}

std::array<uint8_t, kFrameHeaderLen> FrameHeader::bytes() const {
  std::array<uint8_t, kFrameHeaderLen> b{};
  put_u32(b.data(), body_len);
  put_u32(b.data() + 4, pid);
  put_u32(b.data() + 8, serial);
  put_u32(b.data() + 12, ack);
  std::memcpy(b.data() + 16, uuid.bytes().data(), 16);
  return b;
}

// The limit has to hold before a message is queued, since build_frame takes the first pending
// message whatever its size.
void check_message_len(size_t len) {
  if (len > kMaxMessageLen)
    throw IoError(IoErrorKind::InvalidInput,
                  fmt::format("message of {} bytes exceeds the largest a frame carries ({} bytes)", len, kMaxMessageLen));
}

PeerLink PeerLink::create(std::string name, PeerLinkConfig config, Uuid uuid, uint32_t own_pid) {
  // build_frame takes the frame depth modulo this step, so zero would divide by zero.
  check(config.outbox_warn_step != 0, "peer link outbox_warn_step must not be 0");
  PeerLink link;
  link.name = std::move(name);
  link.config = config;
  link.uuid = uuid;
  link.own_pid = own_pid;
  return link;
}

// Returns the next frame to write, or nothing when none is due. Each call yields at most one
// frame, so a long queue needs repeated calls.
std::optional<std::vector<uint8_t>> PeerLink::get_outbound() {
  const Instant now = Clock::now();
  bool replay = false;
  if (auto* h = std::get_if<Holdoff>(&state)) {
    if (now < h->until) return std::nullopt;
    // The replay frame also asks the peer for its own replay, and this deadline bounds the wait
    // before asking again.
    state = AwaitReplay{now + config.holdoff};
    replay = true;
  } else if (auto* a = std::get_if<AwaitReplay>(&state)) {
    if (now >= a->deadline) {
      log::info(kLogTarget, "conn {}: the peer's replay did not arrive, requesting it again", name);
      state = AwaitReplay{now + config.holdoff};
      replay = true;
    }
  } else if (std::holds_alternative<ReplayRequested>(state)) {
    // Answering the peer's request goes straight to Idle: this side is not waiting for a replay in
    // return.
    state = Idle{};
    replay = true;
  }

  if (replay) {
    const size_t taken = outbox.size();
    log::info(kLogTarget, "releasing outbox holdoff: conn={} resending={} flushing={} send_serial={} recv_serial={}",
              name, taken, pending.size(), send_serial, recv_serial);
    std::vector<Bytes> all(std::make_move_iterator(outbox.begin()), std::make_move_iterator(outbox.end()));
    // Unacknowledged messages go ahead of the never-sent ones, keeping serial order, and numbering
    // restarts at acked. With acked 10, five in outbox and two pending, the queue becomes serials
    // 10 to 16.
    all.insert(all.end(), std::make_move_iterator(pending.begin()), std::make_move_iterator(pending.end()));
    outbox.clear();
    pending = std::move(all);
    return build_frame(acked, true);
  }

  // Messages received since the last ack went out; unsigned subtraction keeps the count right when
  // the serial wraps.
  const uint32_t unacked = recv_serial - acked_recv;
  if (ack_deadline && now > *ack_deadline) {
    // due
  } else if (unacked >= config.ack_threshold) {
    log::debug(kLogTarget, "conn {}: ack count {} reached threshold, forcing ack", name, unacked);
  } else if (pending.empty()) {
    return std::nullopt;
  }
  return build_frame(send_serial, false);
}

// Packs messages from the front of pending, numbered from first_serial. With nothing pending the
// result is a bare header, which still carries an ack and possibly the replay flag.
std::vector<uint8_t> PeerLink::build_frame(uint32_t first_serial, bool replay) {
  // As many pending messages as fit in one frame's content (always at least one).
  size_t n = 0;
  // Starts at 4 for the closing zero length. Messages of 10 and 20 bytes give 4 + 14 + 24 = 42.
  size_t content_len = 4;
  while (n < pending.size() && (n == 0 || content_len + 4 + pending[n].size() <= kMaxFrameContent)) {
    content_len += 4 + pending[n].size();
    ++n;
  }
  // On a replay this can move backwards: from 10 with three of seven messages fitting it becomes
  // 13, and the other four follow in ordinary frames from there.
  send_serial = first_serial + static_cast<uint32_t>(n);

  std::vector<uint8_t> frame(kFrameHeaderLen);
  if (n > 0) {
    std::vector<uint8_t> content;
    content.reserve(content_len);
    for (size_t i = 0; i < n; ++i) {
      append_u32(content, static_cast<uint32_t>(pending[i].size()));
      content.insert(content.end(), pending[i].data(), pending[i].data() + pending[i].size());
    }
    append_u32(content, 0);
    for (size_t i = 0; i < n; ++i) outbox.push_back(std::move(pending[i]));
    pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(n));
    // The resent messages are regrouped, so the old frame boundaries no longer apply.
    if (replay) frame_ends.clear();
    frame_ends.push_back(send_serial);

    const int bound = LZ4_compressBound(static_cast<int>(content.size()));
    frame.resize(kFrameHeaderLen + 4 + static_cast<size_t>(bound));
    put_u32(frame.data() + kFrameHeaderLen, static_cast<uint32_t>(content.size()));
    const int written = LZ4_compress_default(reinterpret_cast<const char*>(content.data()),
                                             reinterpret_cast<char*>(frame.data() + kFrameHeaderLen + 4),
                                             static_cast<int>(content.size()), bound);
    check(written > 0, "LZ4 compression of a frame failed");
    frame.resize(kFrameHeaderLen + 4 + static_cast<size_t>(written));
  }

  FrameHeader h;
  h.body_len = static_cast<uint32_t>(frame.size() - kFrameHeaderLen);
  // The flag shares the pid word, so it is masked out of the pid first; otherwise a pid with that
  // bit set would read as a replay.
  h.pid = (own_pid & ~kReplayFlag) | (replay ? kReplayFlag : 0);
  h.serial = first_serial;
  h.ack = recv_serial;
  h.uuid = uuid;
  const auto hb = h.bytes();
  std::copy(hb.begin(), hb.end(), frame.begin());
  // Every frame carries recv_serial as its ack, so any pending ack is now settled.
  ack_deadline.reset();
  acked_recv = recv_serial;

  const uint64_t depth = frame_ends.size();
  // Depth rounded down to a whole step, so the log speaks only when the level changes: with a step
  // of 10, depths 20 to 29 all count as 20.
  const uint64_t level = depth - depth % config.outbox_warn_step;
  // A busy peer's backlog is the log file's to tell, not the console's: at the console's
  // level these lines landed inside pytest's progress on every large run.
  if (level != 0 && level != warned_depth) {
    log::info(kLogTarget, "conn {}: outbox depth at {} unacked frames", name, level);
    warned_depth = level;
  } else if (level == 0 && warned_depth != 0) {
    log::info(kLogTarget, "conn {}: outbox depth drained below {}", name, warned_depth);
    warned_depth = 0;
  }
  return frame;
}

// Applies the frame's ack and replay flag first, then returns the messages that are next in order.
// A bad body therefore still leaves its ack in effect.
std::vector<Bytes> PeerLink::decode(std::span<const uint8_t, kFrameHeaderLen> header, std::span<const uint8_t> body) {
  std::vector<Bytes> out;
  if (broken_) return out;
  const Instant now = Clock::now();
  const FrameHeader h = FrameHeader::parse(header);
  const uint32_t pid = h.pid & ~kReplayFlag;
  const bool replay = (h.pid & kReplayFlag) != 0;

  if (h.uuid != uuid) {
    log::warn(kLogTarget, "conn {}: dropping a frame of client process {} (this link's is {}), serial={} pid={}", name,
              h.uuid, uuid, h.serial, pid);
    return out;
  }

  // An ack older than acked wraps to a huge value and fails the range test. With acked 10 and five
  // in outbox, ack 12 releases two messages, while ack 9 gives 4294967295 and is refused.
  const uint32_t advance = h.ack - acked;
  if (advance <= outbox.size()) {
    outbox.erase(outbox.begin(), outbox.begin() + advance);
    acked = h.ack;
    while (!frame_ends.empty() && frame_ends.front() <= h.ack) frame_ends.pop_front();
  } else {
    log::error(kLogTarget, "conn {}: invalid ack {}, expecting {}:{}", name, h.ack, acked,
               acked + static_cast<uint32_t>(outbox.size()));
  }

  if (replay) {
    log::debug(kLogTarget, "conn {}: peer reconnected, {} unacked frames to replay", name, outbox.size());
    if (std::holds_alternative<AwaitReplay>(state)) {
      state = Idle{};
      if (!outbox.empty()) state = ReplayRequested{};
    } else if (!outbox.empty()) {
      if (std::holds_alternative<Holdoff>(state)) {
        // Ending the holdoff now makes the next get_outbound send the replay at once.
        state = Holdoff{now};
      } else {
        state = ReplayRequested{};
      }
    }
  }

  uint32_t* expected;
  // The first pid seen becomes the main peer, and only its serials feed recv_serial and so the
  // acks. Any other pid gets its own counter, starting at the serial of its first frame.
  if (peer_pid == 0 || peer_pid == pid) {
    peer_pid = pid;
    expected = &recv_serial;
  } else {
    auto it = std::find_if(forked.begin(), forked.end(), [pid](const ForkedPeer& f) { return f.pid == pid; });
    if (it == forked.end()) {
      if (!forked.empty()) log::info(kLogTarget, "conn {}: new peer pid {}", name, pid);
      forked.push_back({pid, h.serial});
      it = forked.end() - 1;
    }
    expected = &it->next_serial;
  }

  if (body.empty()) {
    // A bare header names the sender's next serial. If that equals what is expected here, nothing
    // is missing and the wait for a replay can end.
    if (pid == peer_pid && h.serial == recv_serial && std::holds_alternative<AwaitReplay>(state)) state = Idle{};
    return out;
  }

  // The announced content may not exceed LZ4's input limit nor what the block can expand to,
  // so a peer's length never allocates more than a fixed multiple of the bytes it sent.
  std::string failure;
  uint32_t content_len = 0;
  if (body.size() < 5) {
    failure = "body too short for a content length and a block";
  } else {
    content_len = get_u32(body.data());
    const uint64_t block = body.size() - 4;
    // A 10-byte block may announce at most 255 * 10 + 64 = 2614 bytes.
    if (content_len > static_cast<uint32_t>(LZ4_MAX_INPUT_SIZE) || content_len > 255 * block + 64)
      failure = fmt::format("content length {} exceeds what a {}-byte block can hold", content_len, block);
  }
  std::shared_ptr<std::vector<uint8_t>> content;
  if (failure.empty()) {
    content = std::make_shared<std::vector<uint8_t>>(content_len);
    const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(body.data() + 4),
                                        reinterpret_cast<char*>(content->data()), static_cast<int>(body.size() - 4),
                                        static_cast<int>(content_len));
    if (got < 0) {
      failure = fmt::format("malformed LZ4 block (code {})", got);
    } else {
      content->resize(static_cast<size_t>(got));
    }
  }
  if (!failure.empty()) {
    log::error(kLogTarget, "conn {}: failed to decompress frame body from pid {} (payload_len={}): {}", name, pid,
               h.body_len, failure);
    return out;
  }

  std::shared_ptr<const std::vector<uint8_t>> shared = content;
  const size_t len = shared->size();
  size_t off = 0;
  uint32_t s = h.serial;
  // Walks length-prefixed messages up to the zero length, with s counting dropped ones too.
  // Expecting 5, a replay of four messages from serial 3 drops 3 and 4, accepts 5 and 6, and
  // leaves 7 expected. Messages accepted before a break are still returned.
  while (true) {
    if (len - off < 4) {
      log::error(kLogTarget, "conn {}: failed to read msg_len from body (len={}) pid={}", name, len, pid);
      break;
    }
    const uint32_t n = get_u32(shared->data() + off);
    off += 4;
    if (n == 0) break;
    if (n > len - off) {
      log::error(kLogTarget, "conn {}: truncated frame body from pid {} (body_len={} msg_len={})", name, pid, len, n);
      break;
    }
    const uint32_t e = *expected;
    // Serials are compared as the unsigned 32-bit values they are.
    bool accept = false;
    if (s == e) {
      accept = true;
    } else if (s < e) {
      if (replay) {
        log::debug(kLogTarget, "conn {}: ignoring replayed msg: expected {}, got {} pid={}", name, e, s, pid);
      } else if (config.strict) {
        log::warn(kLogTarget, "conn {}: dropping stale msg below expected from pid {}: got {}, expecting {}", name, pid,
                  s, e);
      }
    } else if (std::holds_alternative<Idle>(state)) {
      if (config.strict) {
        // A correct peer never skips serials; this one's stream can't be trusted any more.
        broken_ = fmt::format("conn {}: serial gap (missing messages) from pid {}: got {}, expecting {}", name, pid, s, e);
        log::error(kLogTarget, "{}", *broken_);
        break;
      }
      accept = true;
    } else {
      // The gap is tolerated here because the replay still to come should fill it; expected stays
      // put, so the dropped message is not acknowledged.
      log::debug(kLogTarget, "conn {}: dropping forward-gap msg during holdoff from pid {}: got {}, expecting {}", name,
                 pid, s, e);
    }
    if (accept) {
      *expected = s + 1;
      if (!ack_deadline) ack_deadline = now + config.ack_delay;
      // An in-order message shows the peer is sending again, so a holdoff ends early and a wait
      // for its replay is over.
      if (std::holds_alternative<Holdoff>(state)) {
        state = Holdoff{now};
      } else if (std::holds_alternative<AwaitReplay>(state)) {
        state = Idle{};
      }
      out.emplace_back(shared, off, n);
    }
    off += n;
    ++s;
  }
  return out;
}

// Replaces whatever state the link was in but leaves queues and serials alone, since the replay is
// built from them.
void PeerLink::handle_reconnected(nanoseconds holdoff) {
  state = Holdoff{Clock::now() + holdoff};
  log::info(kLogTarget, "reconnected, starting outbox holdoff: conn={} duration={} outbox={}", name,
            format_duration_debug(holdoff), outbox.size());
}

// Gives the time at which get_outbound should next be called, or nothing if no timer runs. Queued
// messages alone set no time.
std::optional<Instant> PeerLink::next_wake() const {
  // During a holdoff nothing goes out before its end, not even a due acknowledgement.
  if (auto* h = std::get_if<Holdoff>(&state)) return h->until;
  if (std::holds_alternative<ReplayRequested>(state)) return Clock::now();
  std::optional<Instant> wake = ack_deadline;
  if (auto* a = std::get_if<AwaitReplay>(&state)) wake = wake ? std::min(*wake, a->deadline) : a->deadline;
  return wake;
}

}  // namespace vorn::hub
