#include "hub/transport.h"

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
  EXPECT_THROW(decode_msg<ClientKey>(std::vector<uint8_t>{3, 0}), IoError);
  std::vector<uint8_t> app{2, 15};
  app.resize(2 + 15);
  EXPECT_THROW(decode_msg<ClientKey>(app), IoError);
}

TEST(HelloMsg, RoundTripsFieldsInOrder) {
  const Uuid u = Uuid::new_v4();
  HelloMsg h{ClientKey::worker(3), "a<=>b", {1, 2}, u};
  const auto bytes = encode_msg(h);
  std::vector<uint8_t> expect{1, 3, 5, 'a', '<', '=', '>', 'b', 2, 1, 2, 16};
  expect.insert(expect.end(), u.bytes().begin(), u.bytes().end());
  EXPECT_EQ(bytes, expect);
  const auto back = decode_msg_exact<HelloMsg>(bytes);
  EXPECT_EQ(encode_msg(back), bytes);
  // Every truncation fails cleanly.
  for (size_t n = 0; n < bytes.size(); ++n)
    EXPECT_THROW(decode_msg<HelloMsg>(std::span<const uint8_t>(bytes).first(n)), IoError) << n;
}

TEST(TransportError, Displays) {
  EXPECT_EQ(Error::io(IoErrorKind::NotConnected, "no such key").message(), "IO error: no such key");
  EXPECT_EQ(Error::from_errno(EPIPE).message(), "Errno EPIPE: Broken pipe");
  EXPECT_EQ(Error::http(403, "").message(), "HTTP 403: ");
  EXPECT_EQ(*Error::io(IoErrorKind::NotConnected, "x").io_kind(), IoErrorKind::NotConnected);
}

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
    client_send_msg(conn, std::vector<uint8_t>(len - prefix), true);
    ASSERT_EQ(conn.sent.size(), 1u);
    ASSERT_EQ(conn.sent[0].size(), len);
    const auto msgs = cap.messages(log::Level::Debug);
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
