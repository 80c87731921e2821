// The master address a request's baggage names. It comes from outside the process, so an
// application connects only to the two address forms the transport knows.
#pragma once

#include <string_view>

namespace vorn::run {

inline constexpr size_t kMaxMasterAddressBytes = 256;

// "direct:{host}:{port}" (port 1 to 65535) or "tunnel:{server}:{uuid}", printable ASCII, at
// most 256 bytes.
bool is_acceptable_master_address(std::string_view address);

// As above; a refused address is logged at warning level ("Ignoring request master address
// {:?}") so that the request goes on without a master.
bool accept_request_master(std::string_view address);

// Sensors are disabled exactly when VORN_DISABLE_SENSORS is the single character "1".
bool sensors_disabled_by_env(const char* value);

}  // namespace vorn::run
