/*
 * Checks that events below the minimum level are dropped and that target, fields and level reach
 * the capturing sink intact. The minimum level is shared state: a CaptureSink lowers it to Trace
 * while it lives and puts the earlier level back when destroyed.
 */
#include "base/log.h"

#include <gtest/gtest.h>

namespace vorn::log {
namespace {

TEST(Log, LevelFilterSkipsFormatting) {
  CaptureSink cap;
  // Must follow the sink's construction, which would otherwise reset the level to Trace.
  set_min_level(Level::Warning);
  int formatted = 0;
  debug("t", "{}", [&] { return ++formatted; }());  // argument evaluated, event dropped
  warn("t", "kept {}", 1);
  error("t", "kept {}", 2);
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{"kept 1", "kept 2"}));
  EXPECT_TRUE(enabled(Level::Critical));
  EXPECT_FALSE(enabled(Level::Info));
}

TEST(Log, StructuredFieldsAndTargetReachTheSink) {
  CaptureSink cap;
  event(Level::Info, "pgraph", "unmapped unit", {{"module", "a.b"}, {"ordinal", "7"}});
  auto recs = cap.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].target, "pgraph");
  EXPECT_EQ(recs[0].fields.size(), 2u);
  EXPECT_EQ(recs[0].fields[1].value, "7");
  EXPECT_EQ(static_cast<int>(recs[0].level), 20);
}

TEST(Log, CaptureRestoresPreviousLevel) {
  set_min_level(Level::Error);
  { CaptureSink cap; EXPECT_EQ(min_level(), Level::Trace); }
  EXPECT_EQ(min_level(), Level::Error);
  set_min_level(Level::Info);
}

}  // namespace
}  // namespace vorn::log
