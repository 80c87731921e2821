#include "infra/set_thread_affinity.h"

#include <sched.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "base/error.h"

namespace vorn::infra {

namespace {

// Large enough for any CPU number the kernel can be built for.
constexpr uint32_t kAffinityMaxCpus = 8192;

}  // namespace

void set_thread_affinity(std::span<const uint32_t> cpus) {
  if (cpus.empty()) throw IoError(IoErrorKind::InvalidInput, "empty CPU list");
  std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(kAffinityMaxCpus), [](cpu_set_t* s) { CPU_FREE(s); });
  check(set != nullptr, "CPU_ALLOC failed");
  size_t size = CPU_ALLOC_SIZE(kAffinityMaxCpus);
  CPU_ZERO_S(size, set.get());
  for (uint32_t cpu : cpus) {
    if (cpu >= kAffinityMaxCpus) throw IoError(IoErrorKind::InvalidInput, fmt::format("CPU number {} out of range", cpu));
    CPU_SET_S(cpu, size, set.get());
  }
  // pid 0: the calling thread.
  if (sched_setaffinity(0, size, set.get()) != 0) throw io_error_from_errno(errno, "sched_setaffinity");
}

}  // namespace vorn::infra
