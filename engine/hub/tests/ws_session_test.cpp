#include "hub/tunnel/ws_session.h"

#include <gtest/gtest.h>

namespace vorn::hub {
namespace {
// Its own namespace: the test programs are also built as unity batches.
namespace ws_session_test {

// Server frames: FIN + opcode, unmasked; payloads below 126 bytes, or 126 with a 16-bit length.
std::string frame(uint8_t first, std::string_view payload) {
  std::string out(1, static_cast<char>(first));
  if (payload.size() < 126) {
    out += static_cast<char>(payload.size());
  } else {
    out += '\x7e';
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xFF);
  }
  return out + std::string(payload);
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A binary message, a pong, a binary message in two fragments with a ping between, a close.
const std::string kStream = frame(0x82, "first") + frame(0x8A, "pong") + frame(0x02, "sec") + frame(0x89, "pi") +
                            frame(0x80, std::string(200, 'o')) + frame(0x88, "\x03\xe8" "bye");

std::vector<std::string> drain(WsSession& ws, bool& failed) {
  std::vector<std::string> out;
  failed = false;
  try {
    // Like a caller woken by poll: look again while data may be there, and once more after
    // that (a socket reports its end as readable).
    int idle = 0;
    for (int i = 0; i < 1000 && idle < 2; ++i) {
      auto m = ws.next();
      if (m) {
        idle = 0;
        out.push_back(debug_form(*m));
        if (m->kind == WsMessage::Kind::Close) break;
      } else if (!ws.readable_without_poll()) {
        ++idle;
      }
    }
  } catch (const Error&) {
    failed = true;
  }
  return out;
}

TEST(WsSessionTest, MessagesOneAtATimeWhateverTheChunks) {
  const std::vector<std::string> want = {"Binary([102, 105, 114, 115, 116])", "Pong([112, 111, 110, 103])",
                                         "Ping([112, 105])", "Binary([115, 101, 99, " + std::string("111, ") + "..",
                                         "Close(code=1000, reason=\"bye\")"};
  for (size_t chunk : {1, 2, 3, 7, 4096}) {
    SCOPED_TRACE(chunk);
    WsSession ws(std::make_unique<MemoryTransport>(bytes(kStream), chunk, false), {}, 1 << 20);
    bool failed = false;
    auto got = drain(ws, failed);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(got[i].starts_with(want[i].substr(0, 20))) << got[i];
    EXPECT_FALSE(failed);
    // After the close: no more reading.
    EXPECT_THROW(ws.next(), Error);
  }
}

TEST(WsSessionTest, EarlyBytesComeFirst) {
  const std::string a = frame(0x82, "early"), b = frame(0x82, "late");
  WsSession ws(std::make_unique<MemoryTransport>(bytes(b), 4096, false), bytes(a), 1 << 20);
  EXPECT_EQ(ws.next()->data, bytes("early"));
  EXPECT_EQ(ws.next()->data, bytes("late"));
  EXPECT_FALSE(ws.next());
}

TEST(WsSessionTest, TruncatedAndFlippedStreamsFailCleanly) {
  for (size_t n = 0; n < kStream.size(); ++n) {
    for (bool eof : {false, true}) {
      WsSession ws(std::make_unique<MemoryTransport>(bytes(kStream.substr(0, n)), 5, eof), {}, 1 << 20);
      bool failed = false;
      drain(ws, failed);
      EXPECT_EQ(failed, eof) << n;  // a cut stream is an error only once the connection ends
    }
  }
  for (size_t i = 0; i < kStream.size(); ++i) {
    for (uint8_t flip : {0x01, 0x80, 0xFF}) {
      std::string s = kStream;
      s[i] = static_cast<char>(s[i] ^ flip);
      WsSession ws(std::make_unique<MemoryTransport>(bytes(s), 3, true), {}, 1 << 20);
      bool failed = false;
      drain(ws, failed);
    }
  }
}

TEST(WsSessionTest, OversizedAndInvalidFramesAreErrors) {
  struct Case {
    const char* label;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"beyond the limit", frame(0x82, std::string(300, 'x'))},
      {"beyond the limit in fragments", frame(0x02, std::string(100, 'x')) + frame(0x00, std::string(100, 'x')) +
                                            frame(0x80, std::string(100, 'x'))},
      {"2^63 length", std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00zz", 12)},
      {"masked by the server", std::string("\x82\x81\x00\x00\x00\x00z", 7)},
      {"reserved bits", frame(0xC2, "x")},
      {"unknown opcode", frame(0x83, "x")},
      {"long control frame", frame(0x89, std::string(126, 'p'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WsSession ws(std::make_unique<MemoryTransport>(bytes(c.bytes), 4096, false), {}, 256);
    bool failed = false;
    auto got = drain(ws, failed);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(got.empty());
  }
}

TEST(WsSessionTest, SentFramesAreMaskedBinaryMessages) {
  auto t = std::make_unique<MemoryTransport>(std::vector<uint8_t>{}, 4096, false);
  MemoryTransport* mt = t.get();
  WsSession ws(std::move(t), {}, 1 << 20);
  ws.queue_binary(bytes("abc"));
  ws.queue_ping(bytes("PV01\x01\x02\x03\x04"));
  EXPECT_TRUE(ws.flush());
  // Control frames go ahead of queued data.
  const auto& w = mt->written();
  ASSERT_EQ(w.size(), (2 + 4 + 8) + (2 + 4 + 3));
  EXPECT_EQ(w[0], 0x89);
  EXPECT_EQ(w[1], 0x80 | 8);
  EXPECT_EQ(w[14], 0x82);
  EXPECT_EQ(w[15], 0x80 | 3);
  std::string unmasked;
  for (size_t i = 0; i < 3; ++i) unmasked += static_cast<char>(w[20 + i] ^ w[16 + i % 4]);
  EXPECT_EQ(unmasked, "abc");
}

}  // namespace ws_session_test
}  // namespace
}  // namespace vorn::hub
