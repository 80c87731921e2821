/*
 * Converts nanosecond durations to and from a 12-byte form, u64 seconds then u32 nanoseconds, both
 * little-endian. Reading checks the stored kind first, then both ranges, so a decoded value always
 * fits the signed 64-bit count. Helpers carry signed 64-bit integers as raw bytes and format
 * datetimes for display.
 */
#include "graph_serde/core/time.h"

#include <fmt/format.h>

namespace vorn::graph_serde {

namespace detail {

void fail_not_duration(const LogicalType& stored) { fail("cannot map {} to duration", stored.describe()); }
void fail_not_datetime(const LogicalType& stored) { fail("cannot map {} to datetime", stored.describe()); }
void fail_datetime_range(std::string display) {
  fail("datetime {} out of nanosecond range (1677..2262)", display);
}

std::string datetime_display(int64_t seconds, uint32_t nanos) {
  using namespace std::chrono;
  const sys_seconds t{std::chrono::seconds(seconds)};
  // Rounds down, not toward zero, so times before 1970 keep a non-negative time of day: -1 second
  // gives 1969-12-31 and 23:59:59.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<std::chrono::seconds> tod{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count(), nanos);
}

void write_i64(SerializeSession& session, serialize::Sink& sink, int64_t v) {
  // The unsigned copy keeps the two's complement bits, so -2 is written as FE and seven FF bytes;
  // read_i64 casts them back.
  const auto u = static_cast<uint64_t>(v);
  uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(u >> (8 * i));
  session.write_bytes(sink, le);
}

int64_t read_i64(DeserializeSession&, Source& source) { return static_cast<int64_t>(source.read_u64()); }

}  // namespace detail

void GraphSerde<std::chrono::nanoseconds>::serialize(std::chrono::nanoseconds v, SerializeSession& session,
                                                     serialize::Sink& sink) {
  const int64_t ns = v.count();
  // Must come before the split below, whose unsigned casts would turn a negative count into a huge
  // one.
  if (ns < 0) fail("cannot serialize negative duration {}ns", ns);
  uint8_t le[12];
  // For example, 1'500'000'000 ns splits into 1 second and 500'000'000 nanoseconds.
  const auto secs = static_cast<uint64_t>(ns / 1'000'000'000);
  const auto nanos = static_cast<uint32_t>(ns % 1'000'000'000);
  for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(secs >> (8 * i));
  for (int i = 0; i < 4; ++i) le[8 + i] = static_cast<uint8_t>(nanos >> (8 * i));
  session.write_bytes(sink, le);
}

std::chrono::nanoseconds GraphSerde<std::chrono::nanoseconds>::deserialize(DeserializeSession& session,
                                                                            Source& source,
                                                                            const LogicalType& stored) {
  if (stored.kind != Kind::Duration) [[unlikely]] {
    if (auto w = decode_wrapped<std::chrono::nanoseconds>(session, source, stored)) return *w;
    detail::fail_not_duration(stored);
  }
  const uint64_t secs = source.read_u64();
  const uint32_t nanos = source.read_u32();
  if (nanos > 999'999'999) fail("duration subsec nanos {} out of range", nanos);
  int64_t ns = 0;
  // The first test keeps the cast to signed from going negative; the next two catch overflow in
  // the product and the sum. The largest value accepted is 9223372036 seconds with 854775807
  // nanoseconds, exactly INT64_MAX; one nanosecond more fails in the addition.
  if (secs > static_cast<uint64_t>(INT64_MAX) ||
      __builtin_mul_overflow(static_cast<int64_t>(secs), int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, static_cast<int64_t>(nanos), &ns)) {
    fail("duration {}s out of nanosecond range", secs);
  }
  return std::chrono::nanoseconds(ns);
}

}  // namespace vorn::graph_serde
