/*
 * Pins the wire format between an application and its master: the hello reply and the messages in
 * both directions. Valid messages must survive encoding and decoding unchanged, and altered bytes
 * must raise `IoError`.
 */
#include "run/app_messages.h"

#include <gtest/gtest.h>

#include "lpath/logical_root.h"
#include "sweep.h"

namespace vorn::run {
namespace {

// Sets values in each nested part, so a field lost in transit breaks the equality. The uuid's
// bytes all differ, which would also expose a changed order.
AppHelloReply sample_reply() {
  AppHelloReply r;
  r.closing = true;
  r.run_config.skip_redundant = true;
  r.run_config.max_worker_mem_mb = 512;
  r.job_id = Uuid(Uuid::Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  pgraph::ModuleHash h;
  h.bytes.fill(0xAB);
  r.module_hashes = {h, pgraph::ModuleHash{}};
  r.parallel_config.session_id = "vorn:s1";
  r.parallel_config.node_count = 2;
  r.parallel_config.node_index = 1;
  r.load_config.profile = "ci";
  r.load_config.incremental_line_coverage = true;
  return r;
}

TEST(AppMessages, HelloReplyRoundTripAndSweep) {
  lpath::LogicalRootRegistry::init();  // load paths name their roots
  const auto bytes = encode_msg(sample_reply());
  EXPECT_EQ(decode_app_hello_reply(bytes), sample_reply());
  EXPECT_EQ(bytes[0], 1);  // `closing` leads
  scheduler::testing::sweep_decoder<AppHelloReply>(bytes, [](auto b) { return decode_app_hello_reply(b); });

  auto bad_bool = bytes;
  bad_bool[0] = 2;
  EXPECT_THROW(decode_app_hello_reply(bad_bool), IoError);
  auto extra = bytes;
  // A complete message followed by one spare byte is an error: the decoder must use up its input.
  extra.push_back(0);
  EXPECT_THROW(decode_app_hello_reply(extra), IoError);
}

TEST(AppMessages, UuidLengthMustBeSixteen) {
  AppHelloReply r;
  // Writes the fields that precede the uuid to find the offset of its length byte. These puts must
  // follow the order of the encoded reply; the check for 16 below catches a mismatch.
  MsgWriter w;
  w.put(r.closing);
  w.put(r.run_config);
  const size_t uuid_at = w.bytes().size();
  auto bytes = encode_msg(r);
  ASSERT_EQ(bytes[uuid_at], 16);
  bytes[uuid_at] = 15;
  EXPECT_THROW(decode_app_hello_reply(bytes), IoError);
}

TEST(AppMessages, CoverageAndCloseVariants) {
  const App2MasterMsg msgs[] = {
      AppCoverage{cov::Empty{}, std::nullopt},
      AppCoverage{cov::Delta{{7, 8, 9}, {0, 2, 70000}}, CoverageStatsReport{}},
  };
  for (const auto& m : msgs) {
    auto bytes = encode_msg(m);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(decode_app2master(bytes), m);
    scheduler::testing::sweep_decoder<App2MasterMsg>(bytes, [](auto b) { return decode_app2master(b); });
  }
  EXPECT_EQ(encode_msg(Master2AppMsg{AppClose{}}), std::vector<uint8_t>{0});
  EXPECT_NO_THROW(decode_master2app(std::vector<uint8_t>{0}));
  // In turn: no tag at all, an unknown tag, a byte left over after a whole message, and another
  // invalid first byte.
  for (const std::vector<uint8_t>& bad : {std::vector<uint8_t>{}, {1}, {0, 0}, {0x80}}) {
    EXPECT_THROW(decode_master2app(bad), IoError);
  }
  EXPECT_THROW(decode_app2master(std::vector<uint8_t>{1, 0, 0}), IoError);
  // Message tag 0 and coverage tag 0 (empty) are valid, so decoding gets as far as the optional
  // statistics, whose tag may only be 0 or 1.
  EXPECT_THROW(decode_app2master(std::vector<uint8_t>{0, 0, 2}), IoError);  // option tag 2
}

}  // namespace
}  // namespace vorn::run
