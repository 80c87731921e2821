// The process start time of console timestamps, and the usage arithmetic of every span.
#pragma once

#include "base/time_fmt.h"
#include "db/telemetry.h"
#include "infra/resource_monitor.h"

namespace vorn::tracer {

// Set when the library is loaded, before other code runs.
UtcTime process_start();

// Charges the usage between two snapshots to the span: wall time always; CPU, I/O and
// memory only when both come from the same process. Sums wrap like their columns.
void add_usage_delta(db::Span& span, const infra::ResourceSnapshot& prev, const infra::ResourceSnapshot& cur);

}  // namespace vorn::tracer
