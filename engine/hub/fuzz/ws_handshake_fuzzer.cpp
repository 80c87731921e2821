// The upgrade answer reader: any bytes give "not yet", an answer whose head lies within the
// bytes and the head limit, or a clean error.
#include <cstdint>
#include <span>

#include "hub/tunnel/ws_session.h"

using namespace vorn::hub;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const auto answer = parse_upgrade_answer(std::span<const uint8_t>(data, size));
    if (answer && (answer->head_len > size || answer->head_len > kMaxUpgradeHead)) __builtin_trap();
  } catch (const vorn::Error&) {
  }
  return 0;
}
