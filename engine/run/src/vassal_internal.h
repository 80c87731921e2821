// What the vassal's sources (vassal.cpp, vassal_spawn.cpp) share.
#pragma once

#include <optional>

namespace vorn::db {
struct RestartEvent;
}

namespace vorn::run::vassal_detail {

// A restart the worker asked for (memory, uptime), not a death.
bool voluntary(const std::optional<db::RestartEvent>& e);

}  // namespace vorn::run::vassal_detail
