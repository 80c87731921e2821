/*
 * Checks the byte layouts and text forms that both ends of a link must agree on. Messages are
 * encoded, compared with bytes spelled out or put together from parts, decoded again, and cut
 * short at each length to see that decoding throws. The run secret also goes through hex, raw
 * bytes and the environment variable, and a recording connection shows what client_send_msg sends
 * and when it logs.
 */
#include "hub/transport.h"

#include <cctype>
#include <cstdlib>

#include <gtest/gtest.h>

namespace vorn::hub {
namespace {

TEST(ClientKey, DisplayPrettyAndSplit) {
  const Uuid u = Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  struct Case {
    ClientKey key;
    std::string display, pretty, kind, id;
  } cases[] = {
      {ClientKey::worker(0), "jw0", "worker #0", "worker", "0"},
      {ClientKey::vassal(12), "vassal12", "vassal #12", "vassal", "12"},
      {ClientKey::app_session(u), "app-" + u.to_string(), "app[" + u.to_string() + "]", "app", u.to_string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(fmt::format("{}", c.key), c.display);
    EXPECT_EQ(c.key.pretty(), c.pretty);
    EXPECT_EQ(c.key.split(), std::make_pair(c.kind, c.id));
    EXPECT_EQ(decode_msg_exact<ClientKey>(encode_msg(c.key)), c.key);
  }
}

TEST(ClientKey, DecodeRejectsBadVariantAndUuidLength) {
  // Variants 0 (vassal), 1 (worker) and 2 (app session) exist; 3 names none.
  EXPECT_THROW(decode_msg<ClientKey>(std::vector<uint8_t>{3, 0}), IoError);
  // Fifteen bytes do follow the length 15, so the refusal comes from the UUID's length and not
  // from missing input.
  std::vector<uint8_t> app{2, 15};
  app.resize(2 + 15);
  EXPECT_THROW(decode_msg<ClientKey>(app), IoError);
}

TEST(HelloMsg, RoundTripsFieldsInOrder) {
  const Uuid u = Uuid::new_v4();
  HelloMsg h{ClientKey::worker(3), "a<=>b", {1, 2}, u};
  const auto bytes = encode_msg(h);
  // Worker is variant 1 with number 3, the address has length 5, the data length 2, and the UUID
  // is written as a byte string of length 16.
  std::vector<uint8_t> expect{1, 3, 5, 'a', '<', '=', '>', 'b', 2, 1, 2, 16};
  expect.insert(expect.end(), u.bytes().begin(), u.bytes().end());
  EXPECT_EQ(bytes, expect);
  const auto back = decode_msg_exact<HelloMsg>(bytes);
  EXPECT_EQ(encode_msg(back), bytes);
  // Every truncation fails cleanly.
  for (size_t n = 0; n < bytes.size(); ++n)
    EXPECT_THROW(decode_msg<HelloMsg>(std::span<const uint8_t>(bytes).first(n)), IoError) << n;
}

// The direct hello is the hello, then the secret as a byte string; a hello from before the
// secret (nothing after it) reads as one without.
TEST(DirectHello, EncodingAndTruncations) {
  const Uuid u = Uuid::new_v4();
  const RunSecret secret = RunSecret::generate();
  const HelloMsg h{ClientKey::vassal(0), "x", {}, u};
  const DirectHello d{h, std::vector<uint8_t>(secret.bytes().begin(), secret.bytes().end())};
  const auto bytes = encode_msg(d);
  std::vector<uint8_t> expect = encode_msg(h);
  const size_t hello_len = expect.size();
  expect.push_back(32);
  expect.insert(expect.end(), secret.bytes().begin(), secret.bytes().end());
  EXPECT_EQ(bytes, expect);
  const auto back = decode_msg_exact<DirectHello>(bytes);
  EXPECT_TRUE(secret.matches(back.secret));
  EXPECT_EQ(back.hello.process_uuid, u);
  for (size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    const std::span<const uint8_t> part = std::span<const uint8_t>(bytes).first(n);
    // The end of the hello is the one cut that still decodes, with an empty secret. One byte
    // further the secret's length is there without its bytes, which must throw.
    if (n == hello_len) {
      EXPECT_TRUE(decode_msg_exact<DirectHello>(part).secret.empty());
    } else {
      EXPECT_THROW(decode_msg<DirectHello>(part), IoError);
    }
  }
}

TEST(RunSecret, TextBytesAndComparison) {
  const RunSecret s = RunSecret::generate();
  EXPECT_EQ(s.bytes().size(), RunSecret::kLen);
  EXPECT_NE(s, RunSecret::generate());
  EXPECT_EQ(s.to_hex().size(), 64u);
  EXPECT_EQ(RunSecret::from_hex(s.to_hex()), s);
  std::string upper = s.to_hex();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(RunSecret::from_hex(upper), s);
  // Empty, 63 digits, 65 digits, then a wrong character and a leading space at the full 64, so the
  // last two are refused for their content and not their length.
  for (const std::string& bad : {std::string(), s.to_hex().substr(1), s.to_hex() + "0", "g" + s.to_hex().substr(1),
                                " " + s.to_hex().substr(1)}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(RunSecret::from_hex(bad), std::nullopt);
  }
  EXPECT_EQ(RunSecret::from_bytes(s.bytes()), s);
  EXPECT_EQ(RunSecret::from_bytes(s.bytes().first(31)), std::nullopt);
  EXPECT_EQ(RunSecret::from_bytes({}), std::nullopt);

  std::vector<uint8_t> presented(s.bytes().begin(), s.bytes().end());
  EXPECT_TRUE(s.matches(presented));
  // One flipped bit in the first or the last byte must be enough, so a comparison that leaves out
  // either end fails here.
  for (size_t at : {size_t{0}, size_t{31}}) {
    auto off = presented;
    off[at] ^= 1;
    EXPECT_FALSE(s.matches(off)) << at;
  }
  EXPECT_FALSE(s.matches(std::span<const uint8_t>(presented).first(31)));
  presented.push_back(0);
  EXPECT_FALSE(s.matches(presented));
  EXPECT_FALSE(s.matches({}));
  // The empty secret of a test hub matches only an empty one.
  EXPECT_TRUE(RunSecret().matches({}));
  EXPECT_FALSE(RunSecret().matches(s.bytes()));
}

TEST(RunSecret, Environment) {
  const RunSecret s = RunSecret::generate();
  s.export_to_env();
  EXPECT_EQ(std::string(std::getenv("VORN_RUN_SECRET")), s.to_hex());
  EXPECT_EQ(RunSecret::from_env(), s);
  ::setenv("VORN_RUN_SECRET", "not hex", 1);
  EXPECT_TRUE(RunSecret::from_env().empty());
  s.export_to_env();
  // Exporting an empty secret removes the variable set just before, so a child process can't
  // inherit the old value.
  RunSecret().export_to_env();
  EXPECT_EQ(std::getenv("VORN_RUN_SECRET"), nullptr);
  EXPECT_TRUE(RunSecret::from_env().empty());
}

TEST(TransportError, Displays) {
  EXPECT_EQ(Error::io(IoErrorKind::NotConnected, "no such key").message(), "IO error: no such key");
  EXPECT_EQ(Error::from_errno(EPIPE).message(), "Errno EPIPE: Broken pipe");
  EXPECT_EQ(Error::http(403, "").message(), "HTTP 403: ");
  EXPECT_EQ(*Error::io(IoErrorKind::NotConnected, "x").io_kind(), IoErrorKind::NotConnected);
}

// Keeps each message and drops the flush flag; read() reports a timeout at once, so nothing here
// waits.
struct RecordingConn : ClientConn {
  std::vector<Bytes> sent;
  void send(Bytes m, bool) override { sent.push_back(std::move(m)); }
  ReadResult read(std::optional<nanoseconds>) override { return ReadResult::timeout(); }
  void shutdown() override {}
};

TEST(ClientSendMsg, LogsLargeMessagesAboveOneMiB) {
  for (size_t len : {size_t{1048576}, size_t{1048577}}) {
    log::CaptureSink cap;
    RecordingConn conn;
    // A byte vector encodes as its varint count and the bytes.
    const size_t prefix = len > (1u << 21) - 1 ? 4 : 3;
    // For a total of 1048576 the count takes 3 bytes and the vector holds 1048573, so the encoded
    // size lands exactly on the limit.
    client_send_msg(conn, std::vector<uint8_t>(len - prefix), true);
    ASSERT_EQ(conn.sent.size(), 1u);
    ASSERT_EQ(conn.sent[0].size(), len);
    const auto msgs = cap.messages(log::Level::Debug);
    // The limit itself is not logged; one byte more is, and 1048577 / 1024 shows as 1024 kb.
    if (len == 1048576) {
      EXPECT_TRUE(msgs.empty());
    } else {
      ASSERT_EQ(msgs.size(), 1u);
      EXPECT_EQ(msgs[0], "Sending large message: 1024 kb");
    }
  }
}

}  // namespace
}  // namespace vorn::hub
