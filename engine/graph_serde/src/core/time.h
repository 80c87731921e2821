// Encodings of durations and UTC date-times.
//
// duration: u64 whole seconds, then u32 nanoseconds below 10^9 (12 bytes).
// datetime: i64 nanoseconds since 1970-01-01T00:00:00Z (8 bytes), so only instants from
// 1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z can be written.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ratio>
#include <string>

#include "graph_serde/core/graph_serde.h"

namespace vorn::graph_serde {

namespace detail {
[[noreturn]] void fail_not_duration(const LogicalType& stored);
[[noreturn]] void fail_not_datetime(const LogicalType& stored);
[[noreturn]] void fail_datetime_range(std::string display);
std::string datetime_display(int64_t seconds, uint32_t nanos);  // "2300-01-01T00:00:00.000000000Z"
void write_i64(SerializeSession& session, serialize::Sink& sink, int64_t v);
int64_t read_i64(DeserializeSession& session, Source& source);
}  // namespace detail

// The engine's durations are nanosecond counts; a negative one has no stored form, and a
// stored one beyond about 292 years has no in-memory form: both fail.
template <>
struct GraphSerde<std::chrono::nanoseconds> {
  static const LogicalType* build_type(Schema& schema) { return schema.leak(LogicalType::of(Kind::Duration)); }
  static void serialize(std::chrono::nanoseconds v, SerializeSession& session, serialize::Sink& sink);
  static std::chrono::nanoseconds deserialize(DeserializeSession& session, Source& source, const LogicalType& stored);
  static std::optional<std::chrono::nanoseconds> try_default() { return std::chrono::nanoseconds::zero(); }
};

// UTC date-times at nanosecond resolution or coarser; a coarser reader floors the stored
// instant to its own resolution.
template <class D>
  requires std::ratio_less_equal_v<std::nano, typename D::period>
struct GraphSerde<std::chrono::sys_time<D>> {
  using T = std::chrono::sys_time<D>;
  static const LogicalType* build_type(Schema& schema) { return schema.leak(LogicalType::of(Kind::DateTime)); }

  static void serialize(const T& v, SerializeSession& session, serialize::Sink& sink) {
    using P = typename D::period;
    static_assert(P::num * 1'000'000'000 % P::den == 0, "date-time resolution must be whole nanoseconds");
    constexpr int64_t kNanosPerTick = P::num * 1'000'000'000 / P::den;
    int64_t ns = 0;
    if (__builtin_mul_overflow(static_cast<int64_t>(v.time_since_epoch().count()), kNanosPerTick, &ns)) {
      const auto secs = std::chrono::floor<std::chrono::seconds>(v);
      const auto sub = std::chrono::duration_cast<std::chrono::nanoseconds>(v - secs).count();
      detail::fail_datetime_range(
          detail::datetime_display(secs.time_since_epoch().count(), static_cast<uint32_t>(sub)));
    }
    detail::write_i64(session, sink, ns);
  }

  static T deserialize(DeserializeSession& session, Source& source, const LogicalType& stored) {
    if (stored.kind != Kind::DateTime) [[unlikely]] {
      if (auto w = decode_wrapped<T>(session, source, stored)) return *w;
      detail::fail_not_datetime(stored);
    }
    const std::chrono::sys_time<std::chrono::nanoseconds> t{std::chrono::nanoseconds(detail::read_i64(session, source))};
    return std::chrono::floor<D>(t);
  }

  static std::optional<T> try_default() { return T{}; }
};

}  // namespace vorn::graph_serde
