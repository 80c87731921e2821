/*
 * Turns a report into bytes and back through the shared message codec; decoding accepts no bytes
 * left over.
 */
#include "j4/early_init_report.h"

#include "base/msg_codec.h"

namespace vorn::j4 {

std::vector<uint8_t> encode_early_init_report(const EarlyInitReport& report) { return encode_msg(report); }

EarlyInitReport decode_early_init_report(std::span<const uint8_t> bytes) {
  return decode_msg_exact<EarlyInitReport>(bytes);
}

}  // namespace vorn::j4
