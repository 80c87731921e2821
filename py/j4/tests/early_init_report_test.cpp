#include "j4/early_init_report.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace vorn::j4 {
namespace {

TEST(EarlyInitReport, RoundTripsAndRejectsWhatDoesNotDecode) {
  const std::vector<EarlyInitReport> reports = {
      {std::nullopt, {}},
      {"task a failed: ValueError: x\nTraceback", {1, 2, 3, 0, 255}},
      {std::string(), std::vector<uint8_t>(300, 7)},
  };
  for (const EarlyInitReport& r : reports) {
    const std::vector<uint8_t> bytes = encode_early_init_report(r);
    const EarlyInitReport back = decode_early_init_report(bytes);
    EXPECT_EQ(back.error, r.error);
    EXPECT_EQ(back.coverage, r.coverage);
    // Every cut is an error, never a crash; so are trailing bytes.
    for (size_t n = 0; n < bytes.size(); ++n) {
      SCOPED_TRACE(n);
      EXPECT_THROW(decode_early_init_report(std::span(bytes).first(n)), IoError);
    }
    std::vector<uint8_t> longer = bytes;
    longer.push_back(0);
    EXPECT_THROW(decode_early_init_report(longer), IoError);
    // Flipped bytes decode or fail cleanly.
    for (size_t i = 0; i < bytes.size(); ++i) {
      std::vector<uint8_t> flipped = bytes;
      flipped[i] ^= 0xff;
      try {
        (void)decode_early_init_report(flipped);
      } catch (const IoError&) {
      }
    }
  }
}

TEST(EarlyInitReport, HugeCountsAllocateNothing) {
  // An option byte 0, then a count of 2^60 bytes with nothing behind it.
  const std::vector<uint8_t> bytes = {0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x10};
  EXPECT_THROW(decode_early_init_report(bytes), IoError);
  const std::vector<uint8_t> bad_option = {2};
  EXPECT_THROW(decode_early_init_report(bad_option), IoError);
}

}  // namespace
}  // namespace vorn::j4
