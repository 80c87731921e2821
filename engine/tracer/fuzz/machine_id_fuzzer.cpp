// Container id and pod uid from cgroup and mount-table texts: found values must have the
// shapes the search accepts. The first byte picks the text's role.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tracer/machine_id.h"

using vorn::tracer::machine_id::ContainerAndPod;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  ContainerAndPod got;
  if (data[0] & 1)
    vorn::tracer::machine_id::scan_cgroup(text, got);
  else
    vorn::tracer::machine_id::scan_mountinfo(text, got);
  if (!got.container_id.empty() && got.container_id.size() < 12) abort();
  if (!got.pod_uid.empty() && (got.pod_uid.size() < 32 || got.pod_uid.find('_') != std::string::npos)) abort();
  return 0;
}
