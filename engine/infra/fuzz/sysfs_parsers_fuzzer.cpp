// The readers of /proc and /sys texts: process stat, cgroup values and listings, meminfo,
// smaps_rollup. The first byte picks the parser.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "infra/resource_monitor.h"
#include "infra/sysinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0:
      if (auto info = vorn::infra::parse_proc_stat(text)) {
        if (info->name.size() >= text.size()) abort();
        if (info->ppid && *info->ppid == 0) abort();
      }
      break;
    case 1:
      (void)vorn::infra::parse_cgroup_u64(text);
      break;
    case 2:
      for (const auto& p : vorn::infra::cgroup_v2_paths(text))
        if (p.size() > text.size()) abort();
      break;
    case 3:
      (void)vorn::infra::parse_meminfo_total(text);
      break;
    case 4:
      (void)vorn::infra::parse_smaps_rollup(text);
      break;
  }
  return 0;
}
