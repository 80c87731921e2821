// What the master session's sources (master.cpp, master_events.cpp, master_run.cpp) share.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/time_fmt.h"

namespace vorn::pgraph {
enum class SpanResult : uint8_t;
}

namespace vorn::run::master_detail {

inline constexpr std::string_view kMasterLog = "vorn::master";

uint8_t as_row(pgraph::SpanResult r);

UtcTime utc_now();

}  // namespace vorn::run::master_detail
