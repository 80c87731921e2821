// Reading the process environment: a variable whose value is not valid UTF-8 counts as unset.
#pragma once

#include <optional>
#include <string>

namespace vorn::env {

// The variable's value (possibly empty), or nullopt when it is unset or not valid UTF-8.
std::optional<std::string> read_env_var(const char* name);

}  // namespace vorn::env
