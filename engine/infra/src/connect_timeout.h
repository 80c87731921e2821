// A TCP connect bounded by a time-out per resolved address.
#pragma once

#include <chrono>
#include <string_view>

#include "base/unique_fd.h"

struct addrinfo;

namespace vorn::infra {

// Resolves "host:port" ("[v6]:port" for literal IPv6) and connects to the resolved addresses
// in order, each attempt bounded by `timeout`; returns the first connected (blocking)
// socket. Throws IoError: the resolver's error, the last attempt's error, or kind TimedOut
// "cannot connect" when the name resolved to nothing.
UniqueFd connect_timeout(std::string_view address, std::chrono::nanoseconds timeout);

namespace detail {
// The attempt loop over a resolved list (which may be empty).
UniqueFd connect_first(const addrinfo* list, std::chrono::nanoseconds timeout);
}  // namespace detail

}  // namespace vorn::infra
