#include "run/phase_timeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vorn::run {
namespace {

using namespace std::chrono_literals;
using Clock = PhaseTimeline::Clock;

TEST(PhaseTimeline, PhasesInOrderRevisitedOnesAddUpNotesApart) {
  const Clock::time_point t0{};
  PhaseTimeline t(t0);
  t.mark("start-up", t0 + 100ms);
  t.mark("tests", t0 + 350ms);
  t.mark("merge", t0 + 400ms);
  t.mark("tests", t0 + 450ms);  // back to a phase: its time adds up
  t.mark("late", t0 + 420ms);   // a clock read before the previous mark counts as nothing
  t.note("first work wait", 3ms);
  EXPECT_EQ(t.of("start-up"), 100ms);
  EXPECT_EQ(t.of("tests"), 300ms);
  EXPECT_EQ(t.of("late"), 0ms);
  EXPECT_EQ(t.of("first work wait"), 3ms);
  EXPECT_EQ(t.render(),
            "vorn job timeline (ms):\n"
            "  start-up            100.0\n"
            "  tests               300.0\n"
            "  merge                50.0\n"
            "  late                  0.0\n"
            "  total               450.0\n"
            "  (first work wait) 3.0");
}

}  // namespace
}  // namespace vorn::run
