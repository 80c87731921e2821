// `CoverageSpan`: one recorded execution (a test, fixture, import, request or remote call)
// with the dependencies its collector gathered. A span is a plain value until it is placed
// in a graph's arena; from then on it never moves and is referred to by address.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/u128.h"
#include "graph_serde/mem/stable_alloc.h"
#include "pgraph/deps_collector.h"
#include "pgraph/span_flags.h"

namespace vorn::pgraph {

using graph_serde::StableAlloc;

class CoverageSpan {
 public:
  // Interns `typ` and `name`; zero elapsed, NOT_SET, no coverage scope, digest 0, and an
  // empty collector labelled `collector_label` (already interned).
  static CoverageSpan create(StableAlloc& arena, std::string_view typ, std::string_view name, uint64_t flags,
                             std::string_view collector_label);

  CoverageSpan(CoverageSpan&&) noexcept = default;
  CoverageSpan& operator=(CoverageSpan&&) noexcept = default;

  std::string_view typ;   // interned, e.g. "test", "fixture", "remote"
  std::string_view name;  // interned
  uint64_t flags = 0;     // the low byte is a SpanFlags
  std::chrono::nanoseconds elapsed{0};
  SpanResult result = SpanResult::NotSet;
  DepsCollector collector;
  std::optional<std::string_view> coverage_scope;  // set by application sessions
  u128 deps_digest = 0;                            // cached digest of `collector`; 0: not computed; not stored

  // "<name>#<n>".
  static std::string format_anonymous_name(std::string_view name, uint64_t n);

  // Sets the remote-calls bit (0x400000), logging "Span {} makes remote calls" at trace level.
  void mark_remote_calls();

  SpanFlags span_flags() const { return SpanFlags::of_word(flags); }

  // Stored: typ, name, flags, elapsed, result, collector, coverage_scope. `result` and
  // `collector` are required. Bit 7 of a stored flag byte is never written by the system;
  // a decoded span has it cleared so that its coverage mode stays readable.
  friend constexpr auto graph_serde_describe(std::type_identity<CoverageSpan>);  // in the .cpp

  // "<typ>:<name>", also the span's key in a graph's span map.
  std::string display() const;

 private:
  CoverageSpan() = default;
  friend struct CoverageSpanAccess;
};

}  // namespace vorn::pgraph

namespace vorn::graph_serde {

// The record form, declared in coverage_span.cpp.
template <>
struct GraphSerde<pgraph::CoverageSpan> : RecordOutOfLine<pgraph::CoverageSpan> {
  static constexpr std::string_view type_name = "CoverageSpan";
};
extern template struct RecordOutOfLine<pgraph::CoverageSpan>;

}  // namespace vorn::graph_serde

template <>
struct fmt::formatter<vorn::pgraph::CoverageSpan> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vorn::pgraph::CoverageSpan& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(s.display(), ctx);
  }
};
