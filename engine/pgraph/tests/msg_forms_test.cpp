// Message forms (binary message encoding) of ModuleHash, SpanResult and JobRef.
#include <gtest/gtest.h>

#include "base/msg_codec.h"
#include "pgraph/job_ref.h"
#include "pgraph/module_env.h"
#include "pgraph/span_flags.h"

namespace vorn::pgraph {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(ModuleHashMsg, SixteenRawBytes) {
  ModuleHash h;
  // The values 0xA0 to 0xAF would each need two bytes as a varint, so an exact match shows that
  // they are written raw and without a length prefix.
  for (uint8_t i = 0; i < 16; ++i) h.bytes[i] = static_cast<uint8_t>(0xA0 + i);
  Bytes b = encode_msg(h);
  EXPECT_EQ(b, Bytes(h.bytes.begin(), h.bytes.end()));
  EXPECT_EQ(decode_msg_exact<ModuleHash>(b), h);
  EXPECT_THROW(decode_msg<ModuleHash>(Bytes(15, 0)), IoError);
}

TEST(SpanResultMsg, OneByteAndRejections) {
  EXPECT_EQ(encode_msg(SpanResult::Timeout), Bytes{0x0D});
  EXPECT_EQ(encode_msg(SpanResult::NotSet), Bytes{0x00});
  for (uint8_t i = 0; i < kSpanResultCount; ++i) EXPECT_EQ(decode_msg_exact<SpanResult>(Bytes{i}), SpanResult(i));
  struct Case {
    const char* label;
    Bytes bytes;
  } bad[] = {
      {"14", {0x0E}},
      {"255 as a varint", {0xFF, 0x01}},
      {"empty", {}},
      {"cut varint", {0x80}},
      {"overlong varint", {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
  };
  // A result is read as a varint, so 0xFF 0x01 is 127 + 128 = 255, and a lone 0x80 announces a
  // byte that never comes. The overlong form would decode to 0, a valid result, and is refused for
  // its length alone.
  for (const auto& c : bad) {
    SCOPED_TRACE(c.label);
    EXPECT_THROW(decode_msg<SpanResult>(c.bytes), IoError);
  }
}

TEST(JobRefMsg, BytesOfEmptyTextsAndRoundTrip) {
  JobRef j;
  j.id = Uuid::from_u64_pair(0x0102030405060708ULL, 0x090A0B0C0D0E0F10ULL);
  // Unlike a ModuleHash, the id is preceded by its length, 16.
  Bytes expected = {0x10};
  for (uint8_t b : j.id.bytes()) expected.push_back(b);
  // One zero length byte for each of the five empty texts ahead of the time; one more empty text
  // follows it.
  expected.insert(expected.end(), 5, 0);
  // The default start time is the epoch, written as text with its length, 20, in front.
  const std::string t = "1970-01-01T00:00:00Z";
  expected.push_back(static_cast<uint8_t>(t.size()));
  expected.insert(expected.end(), t.begin(), t.end());
  expected.push_back(0);
  EXPECT_EQ(encode_msg(j), expected);

  JobRef full;
  full.id = Uuid::new_v4();
  full.pretty_id = "J-42";
  full.branch = "feature/ü";
  full.profile_uri = "ci://p";
  full.git_hash = "0123abcd";
  full.user_id = "u1";
  // The 250 ms must survive although the time travels as text.
  full.start_time = UtcTime(std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(250));
  full.version = "1.2.3";
  EXPECT_EQ(decode_msg_exact<JobRef>(encode_msg(full)), full);
}

TEST(JobRefMsg, Malformed) {
  // With its texts empty, the default job has fixed offsets that the cases below can damage.
  Bytes good = encode_msg(JobRef{});
  struct Case {
    const char* label;
    Bytes bytes;
  } cases[] = {
      {"id length 15", [&] {
         Bytes b = good;
         b[0] = 15;
         return b;
       }()},
      {"cut short", Bytes(good.begin(), good.end() - 1)},
      {"date-time text that does not parse", [&] {
         Bytes b = good;
         // Skips the id length, the id, five empty texts and the length of the time, which gives
         // index 23, the first character of "1970".
         b[1 + 16 + 5 + 1] = 'x';
         return b;
       }()},
      {"invalid UTF-8 text", [&] {
         Bytes b = {0x10};
         b.insert(b.end(), 16, 0);
         // A text of one byte, 0xFF, which never occurs in UTF-8.
         b.push_back(1);
         b.push_back(0xFF);
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_THROW(decode_msg<JobRef>(c.bytes), IoError);
  }
}

}  // namespace
}  // namespace vorn::pgraph
