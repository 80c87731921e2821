// The master announcement other nodes read, and the parallel configuration.
#include "scheduler/parallel.h"
#include "roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::scheduler::fuzz::decode_roundtrip<vorn::scheduler::ParallelSession>(data, size);
  vorn::scheduler::fuzz::decode_roundtrip<vorn::scheduler::ParallelConfig>(data, size);
  return 0;
}
