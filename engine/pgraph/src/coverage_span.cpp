/*
 * Creates coverage spans, fresh ones through `create` and decoded ones through the callback of the
 * stored form, and renders their text forms. Both paths start from the private default constructor
 * and fill in fields, so whatever they leave alone, such as `deps_digest`, keeps its "not
 * computed" default.
 */
#include "pgraph/coverage_span.h"

#include "base/log.h"
#include "graph_serde/core/record_out_of_line.h"

namespace vorn::pgraph {

// The stored form (record.h: RecordOutOfLine); defined ahead of every use in this file.
constexpr auto graph_serde_describe(std::type_identity<CoverageSpan>) {
  using namespace graph_serde;
  return record("CoverageSpan", field<&CoverageSpan::typ>("typ"), field<&CoverageSpan::name>("name"),
                field<&CoverageSpan::flags>("flags"), field<&CoverageSpan::elapsed>("elapsed"),
                field<&CoverageSpan::result>("result"), field<&CoverageSpan::collector>("collector"),
                field<&CoverageSpan::coverage_scope>("coverage_scope"))
      .with_make([](std::string_view typ, std::string_view name, uint64_t flags, std::chrono::nanoseconds elapsed,
                    SpanResult result, DepsCollector collector, std::optional<std::string_view> scope) {
        CoverageSpan s;
        s.typ = typ;
        s.name = name;
        // Clears bit 7 and keeps the rest: a stored 0x400081 is read as 0x400001.
        s.flags = flags & ~uint64_t{0x80};
        s.elapsed = elapsed;
        s.result = result;
        s.collector = std::move(collector);
        s.coverage_scope = scope;
        return s;
      });
}

}  // namespace vorn::pgraph

namespace vorn::pgraph {

CoverageSpan CoverageSpan::create(StableAlloc& arena, std::string_view typ, std::string_view name, uint64_t flags,
                                  std::string_view collector_label) {
  CoverageSpan s;
  // `typ` and `name` are views, so the arena's copy must back them; `collector_label` is stored as
  // passed and must outlive the span.
  s.typ = arena.intern_str(typ);
  s.name = arena.intern_str(name);
  s.flags = flags;
  s.collector.label = collector_label;
  return s;
}

std::string CoverageSpan::display() const { return fmt::format("{}:{}", typ, name); }

std::string CoverageSpan::format_anonymous_name(std::string_view name, uint64_t n) {
  return fmt::format("{}#{}", name, n);
}

void CoverageSpan::mark_remote_calls() {
  // The level test avoids building the display string when tracing is off.
  if (log::enabled(log::Level::Trace)) log::trace("pgraph", "Span {} makes remote calls", display());
  flags |= kSpanRemoteCalls;
}

}  // namespace vorn::pgraph

namespace vorn::graph_serde {
// Instantiates the codec that the header declares `extern`; the description above must come first.
template struct RecordOutOfLine<pgraph::CoverageSpan>;
}  // namespace vorn::graph_serde
