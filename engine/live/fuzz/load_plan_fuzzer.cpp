// Feeds arbitrary bytes to the load-plan decoder.
#include "decode_check.h"
#include "live/load_plan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vorn::live::fuzz::check_decode<vorn::live::LoadPlan>(data, size);
}
