// Worker messages cut short or with bytes flipped, in a scheduler with work out: each is
// handled or dropped, never a stop of the process.
#include <gtest/gtest.h>

#include "base/log.h"
#include "sched_fixture.h"
#include "scheduler/testing/peer_feed.h"

namespace vorn::scheduler::testing {
namespace {

std::vector<uint8_t> script() {
  std::vector<uint8_t> out;
  auto rec = [&](uint8_t who, const Worker2SchedMsg& m) { append_record(out, who, encode_msg(m)); };
  rec(0, w2s::TaskStarted{TaskId{0, std::nullopt}});
  rec(0, w2s::TaskFinished{result(TaskId{0, std::nullopt}, SpanResult::Failed, 5, "e")});
  rec(0, w2s::TaskFinished{result(TaskId{1, std::nullopt}, SpanResult::Ok, UINT64_MAX)});
  rec(1, w2s::TaskStarted{TaskId{6, std::nullopt}});
  w2s::FinishedBatch fb;
  fb.results = {result(TaskId{6, std::nullopt}, SpanResult::OkFlaky), result(TaskId{3, 4}, SpanResult::Ok)};
  fb.ext = {1};
  fb.request_work = true;
  rec(1, fb);
  rec(2, w2s::RequestWork{3});
  rec(2, w2s::Recycling{});
  rec(0xe2, w2s::Recycling{});  // a hello of worker 2
  rec(4, w2s::TaskFinished{result(TaskId{9, std::nullopt}, SpanResult::Ok)});
  rec(1, w2s::InitFailed{"x"});
  rec(0, w2s::Ext{{1, 2}});
  rec(0xf0, w2s::Recycling{});  // worker 0 goes away
  return out;
}

TEST(SchedulerPeerData, TruncationAndByteFlipSweep) {
  const log::Level level = log::min_level();
  log::set_min_level(log::Level::Critical);  // thousands of dropped-message lines
  const std::vector<uint8_t> base = script();
  {
    PeerFeed whole;
    whole.feed(base);
    EXPECT_EQ(whole.s->report.new_.failed.num + whole.s->report.new_.passed.num +
                  whole.s->report.new_.passed_flaky.num,
              3u);
  }
  for (size_t n = 0; n < base.size(); ++n) {
    PeerFeed f;
    f.feed(std::span(base).first(n));
  }
  for (size_t i = 0; i < base.size(); ++i)
    for (uint8_t mask : {0x01, 0x80, 0xff}) {
      std::vector<uint8_t> v = base;
      v[i] ^= mask;
      PeerFeed f;
      f.feed(v);
    }
  log::set_min_level(level);
}

}  // namespace
}  // namespace vorn::scheduler::testing
