// Worker messages, hellos and disconnects in any order and shape, into a scheduler with work
// out: nothing a peer sends may stop the process.
#include "base/log.h"
#include "scheduler/testing/peer_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    vorn::log::set_min_level(vorn::log::Level::Critical);
    return true;
  }();
  (void)quiet;
  vorn::scheduler::testing::PeerFeed feed;
  feed.feed({data, size});
  return 0;
}
