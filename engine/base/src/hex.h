// Lowercase hexadecimal text of byte strings (digests, ids), two digits per byte in order.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vorn {

void append_hex(std::string& out, std::span<const uint8_t> bytes);

inline std::string to_hex(std::span<const uint8_t> bytes) {
  std::string out;
  append_hex(out, bytes);
  return out;
}

}  // namespace vorn
