/*
 * Appends bytes as hexadecimal by table lookup, high nibble first, so 0x0A gives "0a".
 */
#include "base/hex.h"

namespace vorn {

void append_hex(std::string& out, std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.reserve(out.size() + 2 * bytes.size());
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
}

}  // namespace vorn
