// The hello data of a scheduler connection, as the master receives it.
#include "scheduler/client.h"
#include "roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::scheduler::fuzz::decode_roundtrip<vorn::scheduler::SchedHelloData>(data, size);
  return 0;
}
