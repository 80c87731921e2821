// Pinning the calling thread to a set of CPUs.
#pragma once

#include <cstdint>
#include <span>

namespace vorn::infra {

// Pins the calling thread to the listed CPUs. Throws IoError (InvalidInput for an empty list
// or a CPU number beyond what the kernel's mask can hold; the kernel's error otherwise, e.g.
// when none of the CPUs is online). Callers only log the error.
void set_thread_affinity(std::span<const uint32_t> cpus);

}  // namespace vorn::infra
