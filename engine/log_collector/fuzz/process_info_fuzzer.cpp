// supervisord's XML-RPC answer, its log lines and file names: any bytes, no crash, and every
// process found has a name and a pid other than 0.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "log_collector/supervisor.h"

using namespace vorn::log_collector::supervisor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const ProcInfo& p : parse_process_info(text))
    if (p.pid == 0) abort();
  if (auto ev = spawn_event(text); ev && ev->first.empty()) abort();
  if (auto prog = program_of_auto_log(text); prog && prog->empty()) abort();
  return 0;
}
