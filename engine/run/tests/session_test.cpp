// LoadConfig bytes and the fatal texts of the session interface.
#include <gtest/gtest.h>

#include "run/session.h"
#include "run/testing/stand_in_types.h"

namespace vorn::run {
namespace {

// The empty first member takes one zero byte, then the string is a length byte and its text, then
// the bool is one byte. "nightly" therefore gives 0, 7, seven characters and 1.
TEST(LoadConfig, Encoding) {
  EXPECT_EQ(encode_msg(LoadConfig{}), (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_EQ(encode_msg(LoadConfig{{}, "nightly", true}),
            (std::vector<uint8_t>{0, 7, 'n', 'i', 'g', 'h', 't', 'l', 'y', 1}));
  EXPECT_EQ(decode_msg<LoadConfig>(std::vector<uint8_t>{0, 1, 'p', 1}), (LoadConfig{{}, "p", true}));
  // The last byte must be 0 or 1, so 2 is an error and not read as true. Input that ends before
  // that byte throws as well.
  EXPECT_THROW(decode_msg<LoadConfig>(std::vector<uint8_t>{0, 0, 2}), IoError);
  EXPECT_THROW(decode_msg<LoadConfig>(std::vector<uint8_t>{0, 0}), IoError);
}

TEST(SessionDeathTest, FatalTexts) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // Each EXPECT_DEATH runs its statement in a child process, so this object survives in the parent
  // for the next check.
  testing::PoisonedSession poisoned;
  EXPECT_EQ(poisoned.type(), SessionType::Poisoned);
  EXPECT_DEATH(poisoned.load(), "fatal: session poisoned");
  EXPECT_DEATH(poisoned.get_worker_range(), "fatal: session poisoned");
  EXPECT_DEATH(poisoned.set_load_config({}), "fatal: session poisoned");
  EXPECT_DEATH(poisoned.run(), "fatal: session poisoned");
  EXPECT_DEATH(wrong_role("get_worker_range", SessionType::MasterSession),
               "fatal: Unexpected get_worker_range call on MasterSession");
  EXPECT_DEATH(wrong_role("get_collect_filter", SessionType::MasterSession),
               "fatal: Unexpected get_collect_filter call on MasterSession");
}

}  // namespace
}  // namespace vorn::run
