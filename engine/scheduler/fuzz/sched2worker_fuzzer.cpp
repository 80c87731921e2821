// Scheduler-to-worker messages, as a worker receives them.
#include "scheduler/proto.h"
#include "roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::scheduler::fuzz::decode_roundtrip<vorn::scheduler::Sched2WorkerMsg>(data, size);
  return 0;
}
