// Spans and restart events in the message encoding, as they arrive from other processes.
#include <cstddef>
#include <cstdint>

#include "db/telemetry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  try {
    (void)vorn::decode_msg_exact<vorn::db::Span>(bytes);
  } catch (const vorn::Error&) {
  }
  try {
    (void)vorn::decode_msg_exact<vorn::db::RestartEvent>(bytes);
  } catch (const vorn::Error&) {
  }
  return 0;
}
