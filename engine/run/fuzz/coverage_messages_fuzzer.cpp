// The run context's decoders of outside bytes: the task-context value of inherited or request
// baggage, coverage messages and coverage statistics reports.
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "roundtrip.h"
#include "run/coverage_msg.h"
#include "run/coverage_stats.h"
#include "run/task_context.h"

using namespace vorn::run;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t which = data[0];
  ++data, --size;
  switch (which % 3) {
    case 0: {
      vorn::log::set_min_level(vorn::log::Level::Critical);
      const std::string_view text(reinterpret_cast<const char*>(data), size);
      if (auto t = TaskContext::from_baggage_value(text)) {
        // What reads back writes a value that reads back to the same context.
        const std::string once = t->format_baggage_value();
        auto again = TaskContext::from_baggage_value(once);
        vorn::check(again != nullptr && again->format_baggage_value() == once, "a task value changed on its way back");
      }
      break;
    }
    case 1:
      vorn::scheduler::fuzz::decode_roundtrip<CoverageMsg>(data, size);
      break;
    case 2:
      vorn::scheduler::fuzz::decode_roundtrip<CoverageStatsReport>(data, size);
      break;
  }
  return 0;
}
