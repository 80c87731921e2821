// CityHash128 as of version 1.0.2: the checksum in front of every compressed block the
// database sends or reads. Later versions of the function give other values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace vorn::db {

// (low 64 bits, high 64 bits).
std::pair<uint64_t, uint64_t> cityhash128(const void* data, size_t len);

}  // namespace vorn::db
