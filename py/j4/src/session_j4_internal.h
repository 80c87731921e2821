// What the live session's sources (session_j4.cpp, session_j4_imports.cpp, session_j4_load.cpp)
// share.
#pragma once

#include <string>
#include <string_view>

#include "base/u128.h"

namespace vorn::j4::session_detail {

inline constexpr std::string_view kSessionJ4Log = "j4::session";

// Lower-case hexadecimal without leading zeros.
std::string hex_of(u128 v);

}  // namespace vorn::j4::session_detail
