/*
 * Records when the process started and charges the difference between two resource snapshots to a
 * span. Time, CPU and I/O go into both the total and the self figures, while the memory deltas
 * have one field each.
 */
#include "tracer/usage.h"

#include <chrono>
#include <cstdint>

namespace vorn::tracer {

namespace {

// Its default value needs no run-time initialiser, so nothing later overwrites what init_timer
// stores. Priority 101 places that function ahead of ordinary static constructors.
UtcTime g_process_start;

__attribute__((constructor(101))) void init_timer() {
  g_process_start = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

uint64_t timeval_ns(const timeval& t) {
  return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(t.tv_usec) * 1000u;
}

// Adds modulo 2^32, as the i32 column does on overflow.
int32_t wrap_add(int32_t a, int64_t delta) {
  // Unsigned arithmetic avoids the undefined behaviour of signed overflow: 2147483647 plus 1 gives
  // -2147483648.
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(delta));
}

}  // namespace

UtcTime process_start() { return g_process_start; }

void add_usage_delta(db::Span& span, const infra::ResourceSnapshot& prev, const infra::ResourceSnapshot& cur) {
  const auto wall = static_cast<uint64_t>(std::chrono::nanoseconds(cur.monotonic - prev.monotonic).count());
  span.elapsed += wall;
  span.self_elapsed += wall;
  if (prev.pid != cur.pid) return;  // a fork in between: the rest is another process's
  const uint64_t user = timeval_ns(cur.usage.ru_utime) - timeval_ns(prev.usage.ru_utime);
  const uint64_t sys = timeval_ns(cur.usage.ru_stime) - timeval_ns(prev.usage.ru_stime);
  span.cpu += user;
  span.self_cpu += user;
  span.kcpu += sys;
  span.self_kcpu += sys;
  // Block reads and writes are summed per snapshot before subtracting, so one counter covers both
  // directions.
  const auto io = static_cast<uint32_t>((cur.usage.ru_inblock + cur.usage.ru_oublock) -
                                        (prev.usage.ru_inblock + prev.usage.ru_oublock));
  span.iops += io;
  span.self_iops += io;
  span.rss_private_delta = wrap_add(span.rss_private_delta, int64_t{cur.private_kb} - prev.private_kb);
  span.rss_shared_delta = wrap_add(span.rss_shared_delta, int64_t{cur.shared_kb} - prev.shared_kb);
  span.rss_peak_delta = wrap_add(span.rss_peak_delta, int64_t{cur.usage.ru_maxrss} - prev.usage.ru_maxrss);
}

}  // namespace vorn::tracer
