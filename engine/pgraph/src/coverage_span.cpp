#include "pgraph/coverage_span.h"

#include "base/log.h"

namespace vorn::pgraph {

CoverageSpan CoverageSpan::create(StableAlloc& arena, std::string_view typ, std::string_view name, uint64_t flags,
                                  std::string_view collector_label) {
  CoverageSpan s;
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
  if (log::enabled(log::Level::Trace)) log::trace("pgraph", "Span {} makes remote calls", display());
  flags |= kSpanRemoteCalls;
}

}  // namespace vorn::pgraph
