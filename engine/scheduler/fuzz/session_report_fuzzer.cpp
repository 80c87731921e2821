// The session report a vassal receives with its close request.
#include "roundtrip.h"
#include "scheduler/session_report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::scheduler::fuzz::decode_roundtrip<vorn::scheduler::SessionReport>(data, size);
  return 0;
}
