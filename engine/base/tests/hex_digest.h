#pragma once
// The digest tests compare against published vectors, which are lowercase hex.
#include "base/hex.h"

#include <cstdint>
#include <span>
#include <string>

namespace vorn::testing {

inline std::string hex(std::span<const uint8_t> bytes) { return to_hex(bytes); }

}  // namespace vorn::testing
