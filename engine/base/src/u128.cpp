/*
 * Fills 32 hex digits from the right, taking four bits per step.
 */
#include "base/u128.h"

namespace vorn {

std::string u128_to_hex(u128 v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(32, '0');
  for (size_t i = 32; i-- > 0; v >>= 4) out[i] = kDigits[static_cast<unsigned>(v & 0xF)];
  return out;
}

}  // namespace vorn
