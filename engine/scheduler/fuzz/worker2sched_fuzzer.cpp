// Worker-to-scheduler messages, as the scheduler receives them.
#include "scheduler/proto.h"
#include "roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::scheduler::fuzz::decode_roundtrip<vorn::scheduler::Worker2SchedMsg>(data, size);
  return 0;
}
