// Feeds arbitrary bytes to the run-settings decoder.
#include "decode_check.h"
#include "live/session_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vorn::live::fuzz::check_decode<vorn::live::RunConfig>(data, size);
}
