/*
 * Checks framing, acknowledgement and replay of a link purely in memory, passing frames as byte
 * vectors from get_outbound to decode without a socket. A queued message is packed into a
 * numbered, compressed frame, which stays in the outbox until an ack from the peer covers it;
 * after handle_reconnected the unacknowledged part is replayed. The helpers build and unpack
 * frames on their own, so the wire layout is not checked merely against the link itself. Tests
 * also set serials and deadlines directly to reach a state without waiting.
 */
#include "hub/peer_link.h"

#include <lz4.h>

#include <cstring>
#include <random>

#include <gtest/gtest.h>

namespace vorn::hub {
namespace {

using namespace std::chrono_literals;

// Both ends of a link use the same uuid, and a frame with another one is ignored. The helpers
// therefore share this value.
const Uuid kUuid = Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");

PeerLink make_link(std::string name = "t", uint32_t pid = 100) { return PeerLink::create(name, {}, kUuid, pid); }

// A frame taken from a link, with its parsed header. header() and body() are views into bytes, so
// they must not outlive the frame.
struct Frame {
  FrameHeader h;
  std::vector<uint8_t> bytes;
  std::span<const uint8_t, kFrameHeaderLen> header() const { return std::span<const uint8_t, kFrameHeaderLen>(bytes.data(), kFrameHeaderLen); }
  std::span<const uint8_t> body() const { return std::span<const uint8_t>(bytes).subspan(kFrameHeaderLen); }
};

// An empty result means the link has nothing to send at the moment, which several tests rely on.
std::optional<Frame> out(PeerLink& l) {
  auto f = l.get_outbound();
  if (!f) return std::nullopt;
  Frame fr;
  fr.bytes = std::move(*f);
  fr.h = FrameHeader::parse(std::span<const uint8_t, kFrameHeaderLen>(fr.bytes.data(), kFrameHeaderLen));
  return fr;
}

std::vector<std::string> strs(const std::vector<Bytes>& v) {
  std::vector<std::string> s;
  for (const auto& b : v) s.emplace_back(b.str());
  return s;
}

// A body is the 4-byte uncompressed length followed by one LZ4 block. Needs a frame with a body;
// an acknowledgement alone has none.
std::vector<uint8_t> content_of(const Frame& f) {
  uint32_t n;
  std::memcpy(&n, f.body().data(), 4);
  std::vector<uint8_t> c(n);
  LZ4_decompress_safe(reinterpret_cast<const char*>(f.body().data() + 4), reinterpret_cast<char*>(c.data()),
                      static_cast<int>(f.body().size() - 4), static_cast<int>(n));
  return c;
}

// A frame built by hand: header fields and raw content (compressed here).
std::vector<uint8_t> make_frame(uint32_t pid, uint32_t serial, uint32_t ack, const std::vector<uint8_t>& content,
                                Uuid uuid = kUuid) {
  std::vector<uint8_t> body;
  // Empty content gives no body at all, not even the length, which is the form of a pure
  // acknowledgement.
  if (!content.empty()) {
    // Room for the worst case, cut down to the written size after compressing.
    body.resize(4 + LZ4_compressBound(static_cast<int>(content.size())));
    const uint32_t n = static_cast<uint32_t>(content.size());
    std::memcpy(body.data(), &n, 4);
    const int w = LZ4_compress_default(reinterpret_cast<const char*>(content.data()), reinterpret_cast<char*>(body.data() + 4),
                                       static_cast<int>(content.size()), static_cast<int>(body.size() - 4));
    body.resize(4 + static_cast<size_t>(w));
  }
  // The body length counts the 4-byte content length and the block, but not the header.
  FrameHeader h{static_cast<uint32_t>(body.size()), pid, serial, ack, uuid};
  std::vector<uint8_t> f(kFrameHeaderLen + body.size());
  const auto hb = h.bytes();
  std::memcpy(f.data(), hb.data(), kFrameHeaderLen);
  if (!body.empty()) std::memcpy(f.data() + kFrameHeaderLen, body.data(), body.size());
  return f;
}

// Each message is a 4-byte length and its bytes, and a zero length closes the list. Leaving out
// that closing zero makes a malformed body on purpose.
std::vector<uint8_t> records(std::initializer_list<std::string_view> msgs, bool close = true) {
  std::string c;  // built as text, then copied: plain byte appends
  for (auto m : msgs) {
    const uint32_t n = static_cast<uint32_t>(m.size());
    c.append(reinterpret_cast<const char*>(&n), 4);
    c.append(m);
  }
  if (close) c.append(4, '\0');
  return std::vector<uint8_t>(c.begin(), c.end());
}

// Splits a whole frame into header and body as a reader would. The frame must hold at least a full
// header.
std::vector<Bytes> feed(PeerLink& l, const std::vector<uint8_t>& f) {
  return l.decode(std::span<const uint8_t, kFrameHeaderLen>(f.data(), kFrameHeaderLen),
                  std::span<const uint8_t>(f).subspan(kFrameHeaderLen));
}

TEST(PeerLink, FirstFrameLayout) {
  auto l = make_link();
  EXPECT_FALSE(out(l));
  l.queue(Bytes::from("abc"));
  auto f = out(l);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->h.serial, 0u);
  EXPECT_EQ(f->h.pid, 100u);
  EXPECT_EQ(f->h.uuid, kUuid);
  EXPECT_EQ(f->h.body_len, f->bytes.size() - kFrameHeaderLen);
  // 4 bytes of length, 3 of text and the closing 4 make 11, the 0x0B found in front of the block
  // below.
  const std::vector<uint8_t> expect{3, 0, 0, 0, 'a', 'b', 'c', 0, 0, 0, 0};
  EXPECT_EQ(content_of(*f), expect);
  EXPECT_EQ(std::vector<uint8_t>(f->body().begin(), f->body().begin() + 4), (std::vector<uint8_t>{0x0B, 0, 0, 0}));
  EXPECT_EQ(l.send_serial, 1u);
  // The frame is kept for replay until it is acknowledged, but a second call does not send it
  // again.
  EXPECT_EQ(l.outbox.size(), 1u);
  EXPECT_FALSE(out(l));
}

TEST(PeerLink, AckThresholdForcesEmptyFrame) {
  auto l = make_link();
  for (uint32_t i = 0; i < 24; ++i) ASSERT_EQ(feed(l, make_frame(7, i, 0, records({"m"}))).size(), 1u);
  // Clearing the deadline leaves the count as the only thing that can force an acknowledgement. 24
  // messages are not enough, the 25th is.
  l.ack_deadline.reset();
  EXPECT_FALSE(out(l));
  ASSERT_EQ(feed(l, make_frame(7, 24, 0, records({"m"}))).size(), 1u);
  l.ack_deadline.reset();
  log::CaptureSink cap;
  auto f = out(l);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->h.body_len, 0u);
  EXPECT_EQ(f->h.serial, 0u);
  // An ack names the next serial expected: after 0 to 24 that is 25. The frame's own serial is 0
  // because this side has sent no message yet.
  EXPECT_EQ(f->h.ack, 25u);
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"conn t: ack count 25 reached threshold, forcing ack"});
}

TEST(PeerLink, AckValidRangeAndOtherUuid) {
  auto l = make_link();
  for (auto m : {"a", "b", "c"}) {
    l.queue(Bytes::from(m));
    out(l);
  }
  ASSERT_EQ(l.outbox.size(), 3u);
  // A frame of another process changes nothing, not even the outbox.
  feed(l, make_frame(7, 0, 3, {}, Uuid::new_v4()));
  EXPECT_EQ(l.outbox.size(), 3u);
  // The foreign frame was not taken as the peer's either, so its process id is not recorded.
  EXPECT_EQ(l.peer_pid, 0u);
  {
    log::CaptureSink cap;
    // Three frames with serials 0 to 2 are out, so acks 0 to 3 are possible. 4 would confirm a
    // frame never sent; it is logged and the outbox stays.
    feed(l, make_frame(7, 0, 4, {}));
    EXPECT_EQ(l.outbox.size(), 3u);
    EXPECT_EQ(cap.messages(log::Level::Error), std::vector<std::string>{"conn t: invalid ack 4, expecting 0:3"});
  }
  // Serial 0 again is no repetition: a frame without a body uses up no serial.
  feed(l, make_frame(7, 0, 3, {}));
  EXPECT_EQ(l.outbox.size(), 0u);
  EXPECT_EQ(l.acked, 3u);
  EXPECT_TRUE(l.frame_ends.empty());
}

TEST(PeerLink, OutboxDepthWarnings) {
  auto l = make_link();
  log::CaptureSink cap;
  auto send_frames = [&](int n) {
    for (int i = 0; i < n; ++i) {
      l.queue(Bytes::from("x"));
      out(l);
    }
  };
  // Told at info level: the log file has it, the console does not.
  auto warnings = [&] {
    std::vector<std::string> out;
    for (const log::Record& r : cap.records())
      if (r.level == log::Level::Info && r.message.find("outbox depth") != std::string::npos) out.push_back(r.message);
    return out;
  };
  // A level is reported once when it is reached: silent at 49, a line at 50, silent up to 99, a
  // line at 100.
  send_frames(49);
  EXPECT_TRUE(warnings().empty());
  send_frames(1);
  EXPECT_EQ(warnings(), std::vector<std::string>{"conn t: outbox depth at 50 unacked frames"});
  send_frames(49);
  EXPECT_EQ(warnings().size(), 1u);
  send_frames(1);
  EXPECT_EQ(warnings().back(), "conn t: outbox depth at 100 unacked frames");
  // Acknowledge down to 60 frames: the next frame reports level 50.
  feed(l, make_frame(7, 0, 40, {}));
  l.queue(Bytes::from("x"));
  out(l);
  EXPECT_EQ(warnings().back(), "conn t: outbox depth at 50 unacked frames");
  // 101 frames have been sent, so this acks 100 and leaves one. The next frame makes two, and the
  // fall below 50 is reported.
  feed(l, make_frame(7, 0, l.send_serial - 1, {}));
  l.queue(Bytes::from("x"));
  out(l);
  EXPECT_EQ(warnings().back(), "conn t: outbox depth drained below 50");
  EXPECT_EQ(warnings().size(), 4u);
}

TEST(PeerLink, EmptyReplayAndHoldoff) {
  auto l = make_link();
  // Even with nothing to resend, a reconnected link sends one empty frame with the replay flag in
  // the pid field, and then waits for the peer's replay.
  l.handle_reconnected(0ns);
  auto f = out(l);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->h.body_len, 0u);
  EXPECT_EQ(f->h.pid, 100u | kReplayFlag);
  EXPECT_EQ(f->h.serial, l.acked);
  EXPECT_TRUE(std::holds_alternative<PeerLink::AwaitReplay>(l.state));

  // During a holdoff nothing goes out, not even a due acknowledgement; next_wake is the
  // holdoff's end, not the passed deadline.
  auto h = make_link();
  feed(h, make_frame(7, 0, 0, records({"a"})));
  h.handle_reconnected(1h);
  // A deadline already past and a queued message would each call for a frame, so only the holdoff
  // can be keeping the link silent.
  h.ack_deadline = Clock::now() - 1s;
  h.queue(Bytes::from("q"));
  EXPECT_FALSE(out(h));
  // Half of the hour leaves ample room for slow machines while still ruling out the passed
  // deadline.
  EXPECT_GT(*h.next_wake(), Clock::now() + 30min);
}

TEST(PeerLink, DecodeEdgeCases) {
  {
    SCOPED_TRACE("missing closing zero");
    auto l = make_link();
    log::CaptureSink cap;
    // Two records of 4 + 1 bytes make the 10 bytes named in the log. What was read before the
    // fault is still delivered.
    EXPECT_EQ(strs(feed(l, make_frame(7, 0, 0, records({"a", "b"}, false)))), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(cap.messages(log::Level::Error), std::vector<std::string>{"conn t: failed to read msg_len from body (len=10) pid=7"});
  }
  {
    SCOPED_TRACE("flagged frame of old records");
    auto l = make_link();
    feed(l, make_frame(7, 0, 0, records({"a", "b"})));
    log::CaptureSink cap;
    // A replay may overlap what has already arrived, so old records under the flag are dropped
    // without an info line. The same without the flag earns a warning, as in the last case here.
    EXPECT_TRUE(feed(l, make_frame(7 | kReplayFlag, 0, 0, records({"a", "b"}))).empty());
    EXPECT_TRUE(cap.messages(log::Level::Info).empty());
  }
  {
    SCOPED_TRACE("second process id");
    auto l = make_link();
    feed(l, make_frame(7, 0, 0, records({"a"})));
    // The same uuid with another pid is taken as a forked process with its own numbering, which
    // may begin anywhere: after 40 comes 41. The first process continues at 1 undisturbed.
    EXPECT_EQ(strs(feed(l, make_frame(8, 40, 0, records({"f"})))), std::vector<std::string>{"f"});
    ASSERT_EQ(l.forked.size(), 1u);
    EXPECT_EQ(l.forked[0].next_serial, 41u);
    EXPECT_EQ(l.recv_serial, 1u);
    EXPECT_EQ(strs(feed(l, make_frame(7, 1, 0, records({"b"})))), std::vector<std::string>{"b"});
  }
  {
    SCOPED_TRACE("truncated record");
    auto l = make_link();
    auto c = records({"abc"});
    // The length now claims 50 bytes where 7 remain. This happens before compression, so the block
    // itself is valid and only the record is wrong.
    c[0] = 50;
    log::CaptureSink cap;
    EXPECT_TRUE(feed(l, make_frame(7, 0, 0, c)).empty());
    EXPECT_EQ(cap.messages(log::Level::Error).size(), 1u);
  }
  {
    SCOPED_TRACE("stale message");
    auto l = make_link();
    feed(l, make_frame(7, 0, 0, records({"a"})));
    log::CaptureSink cap;
    EXPECT_TRUE(feed(l, make_frame(7, 0, 0, records({"a"}))).empty());
    EXPECT_EQ(cap.messages(log::Level::Warning),
              std::vector<std::string>{"conn t: dropping stale msg below expected from pid 7: got 0, expecting 1"});
  }
}

TEST(PeerLink, ForwardGapBreaksTheLinkInsteadOfAborting) {
  auto l = make_link();
  log::CaptureSink cap;
  EXPECT_EQ(strs(feed(l, make_frame(7, 0, 0, records({"a"})))), std::vector<std::string>{"a"});
  // Serial 1 was due. Nothing is delivered and the link records the reason, leaving the process
  // running so that the owner can drop this one connection.
  EXPECT_TRUE(feed(l, make_frame(7, 5, 0, records({"z"}))).empty());
  ASSERT_TRUE(l.broken());
  EXPECT_EQ(*l.broken(), "conn t: serial gap (missing messages) from pid 7: got 5, expecting 1");
  // Not strict: accepted.
  PeerLinkConfig loose;
  // Without strict checking the link accepts the jump and counts on from there, so serial 5 makes
  // 6 the next one.
  loose.strict = false;
  auto m = PeerLink::create("t", loose, kUuid, 1);
  EXPECT_EQ(strs(feed(m, make_frame(7, 5, 0, records({"z"})))), std::vector<std::string>{"z"});
  EXPECT_EQ(m.recv_serial, 6u);
}

TEST(PeerLink, DecompressionLimits) {
  auto l = make_link();
  log::CaptureSink cap;
  // A 4 GiB claim behind a few bytes of block allocates nothing.
  auto f = make_frame(7, 0, 0, records({"abc"}));
  // Overwrites the claimed content length in front of the block; the block itself stays intact.
  const uint32_t huge = 0xFFFFFFF0u;
  std::memcpy(f.data() + kFrameHeaderLen, &huge, 4);
  EXPECT_TRUE(feed(l, f).empty());
  // A claim above 255 x block + 64 is refused too.
  const uint32_t big = static_cast<uint32_t>(255 * (f.size() - kFrameHeaderLen - 4) + 65);
  std::memcpy(f.data() + kFrameHeaderLen, &big, 4);
  EXPECT_TRUE(feed(l, f).empty());
  EXPECT_EQ(cap.messages(log::Level::Error).size(), 2u);
  // Refused frames do not advance the serial, so the link still waits for the same one.
  EXPECT_EQ(l.recv_serial, 0u);
}

TEST(PeerLink, LargeQueuesSplitAcrossFrames) {
  auto l = make_link();
  // Two halves would fit only without their length fields and the closing zero. With those they
  // exceed the limit, so three messages need three frames.
  const size_t big = kMaxFrameContent / 2;
  for (int i = 0; i < 3; ++i) l.queue(Bytes(std::vector<uint8_t>(big, static_cast<uint8_t>(i))));
  auto peer = make_link("p", 200);
  std::vector<Bytes> got;
  int frames = 0;
  while (auto f = out(l)) {
    ++frames;
    auto m = feed(peer, f->bytes);
    got.insert(got.end(), m.begin(), m.end());
  }
  EXPECT_EQ(frames, 3);
  ASSERT_EQ(got.size(), 3u);
  // The first byte tells the messages apart and so shows that splitting kept their order.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i].data()[0], i);
  EXPECT_THROW(check_message_len(kMaxMessageLen + 1), IoError);
}

// Every truncation and single-byte flip of a valid body decodes to a prefix of its messages
// (or nothing) without crashing.
TEST(PeerLink, TruncatedAndFlippedBodies) {
  const auto frame = make_frame(7, 0, 0, records({"alpha", "beta", "gamma"}));
  log::CaptureSink quiet;
  // Starts with no body at all and grows byte by byte. The header stays unchanged and keeps
  // stating the full body length.
  for (size_t n = kFrameHeaderLen; n < frame.size(); ++n) {
    auto l = make_link();
    std::vector<uint8_t> cut(frame.begin(), frame.begin() + static_cast<ptrdiff_t>(n));
    auto msgs = feed(l, cut);
    EXPECT_LE(msgs.size(), 3u);
  }
  for (size_t i = kFrameHeaderLen; i < frame.size(); ++i) {
    // The lowest bit, the highest bit and all bits of a byte, so lengths change both slightly and
    // greatly.
    for (uint8_t x : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
      auto l = make_link();
      auto f = frame;
      f[i] ^= x;
      // A flip may alter text without being noticed, so only the size is checked. The valid
      // content is 30 bytes in total, so 64 is generous.
      for (const auto& m : feed(l, f)) EXPECT_LE(m.size(), 64u);
    }
  }
}

// Two links over a pipe that loses every frame in flight at random cuts; after each cut both
// sides are told of the reconnection. Every message arrives once, in order, both ways.
TEST(PeerLink, ReplayDeliversEveryMessageOnceInOrder) {
  // The generator yields the same sequence for the same seed everywhere, so the seed in the trace
  // is enough to repeat a failing run.
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    PeerLinkConfig cfg;
    // With both delays at zero nothing depends on the clock, and acknowledgements and replays are
    // due at once.
    cfg.holdoff = 0ns;
    cfg.ack_delay = 0ns;
    PeerLink a = PeerLink::create("a", cfg, kUuid, 1);
    PeerLink b = PeerLink::create("b", cfg, kUuid, 2);
    std::vector<std::vector<uint8_t>> a_to_b, b_to_a;
    uint32_t sent_a = 0, sent_b = 0;
    std::vector<uint32_t> got_b, got_a;
    // A message is just its running number, which makes losses, repeats and swaps visible at the
    // receiver.
    auto num = [](uint32_t n) {
      std::vector<uint8_t> v(4);
      std::memcpy(v.data(), &n, 4);
      return Bytes(std::move(v));
    };
    auto val = [](const Bytes& m) {
      uint32_t n;
      std::memcpy(&n, m.data(), 4);
      return n;
    };
    log::CaptureSink quiet;
    const uint32_t total = 300;
    for (int step = 0; step < 4000; ++step) {
      // Per step: 20% queue on a, 20% queue on b, 20% send, 30% deliver, and 10% times a quarter,
      // so 2.5%, cut the pipe. That is about 100 cuts per seed. Once a side has queued its 300,
      // its turns fall through to the following branches.
      const int action = static_cast<int>(rng() % 10);
      if (action < 2 && sent_a < total) a.queue(num(sent_a++));
      else if (action < 4 && sent_b < total) b.queue(num(sent_b++));
      else if (action < 6) {
        if (auto f = a.get_outbound()) a_to_b.push_back(std::move(*f));
        if (auto f = b.get_outbound()) b_to_a.push_back(std::move(*f));
      } else if (action < 9) {
        // Takes only the oldest frame, so order is kept as on a stream while later frames stay in
        // flight for a cut to destroy.
        auto deliver = [&](std::vector<std::vector<uint8_t>>& q, PeerLink& to, std::vector<uint32_t>& got) {
          if (q.empty()) return;
          auto f = std::move(q.front());
          q.erase(q.begin());
          for (auto& m : feed(to, f)) got.push_back(val(m));
        };
        deliver(a_to_b, b, got_b);
        deliver(b_to_a, a, got_a);
      } else if (rng() % 4 == 0) {
        // The pipe breaks: everything in flight is lost.
        a_to_b.clear();
        b_to_a.clear();
        // Both sides must be told, because either may have lost frames, and both must learn what
        // the other has received.
        a.handle_reconnected(0ns);
        b.handle_reconnected(0ns);
      }
      // A replay starting at the wrong serial would show up as a gap and break the link, so this
      // is checked after every step.
      ASSERT_FALSE(a.broken());
      ASSERT_FALSE(b.broken());
    }
    // Drain without further cuts.
    for (int i = 0; i < 200; ++i) {
      if (auto f = a.get_outbound()) a_to_b.push_back(std::move(*f));
      if (auto f = b.get_outbound()) b_to_a.push_back(std::move(*f));
      for (auto& f : a_to_b)
        for (auto& m : feed(b, f)) got_b.push_back(val(m));
      for (auto& f : b_to_a)
        for (auto& m : feed(a, f)) got_a.push_back(val(m));
      a_to_b.clear();
      b_to_a.clear();
      // Finished only when nothing waits to be sent and nothing waits for an ack, on both sides.
      if (a.outbox.empty() && b.outbox.empty() && a.pending.empty() && b.pending.empty()) break;
      // Unanswered replays are asked for again after holdoff (0 here).
      if (i % 5 == 4) {
        a.handle_reconnected(0ns);
        b.handle_reconnected(0ns);
      }
    }
    // The counts come first, as they make the indexing below valid. Equal counts together with
    // value i at place i exclude loss, repetition and reordering.
    ASSERT_EQ(got_b.size(), sent_a);
    ASSERT_EQ(got_a.size(), sent_b);
    for (uint32_t i = 0; i < sent_a; ++i) ASSERT_EQ(got_b[i], i);
    for (uint32_t i = 0; i < sent_b; ++i) ASSERT_EQ(got_a[i], i);
  }
}

}  // namespace
}  // namespace vorn::hub
