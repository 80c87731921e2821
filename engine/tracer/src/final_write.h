// The last steps shared by the deadlock and the signal paths: close the spans still open in
// the root trace context and write everything before the process ends.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tracer/trace_context.h"

namespace vorn::tracer {

// Puts a fresh inactive context in place of the tracer's root context (no span can start on
// it any more) and closes every span of the old one with `result` and `message`, returning
// the closed frames. When the old context's lock is not obtained within 1 s (its holder may
// be the stuck thread), the fresh context is still published, the old one is left alone and
// nothing is returned. Nothing without a tracer.
std::vector<SpanFrame> close_root_context(uint8_t result, std::string_view message);

}  // namespace vorn::tracer
