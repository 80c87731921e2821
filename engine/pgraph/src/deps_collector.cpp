#include "pgraph/deps_collector.h"

#include <utility>

namespace vorn::pgraph {

// The writer count and mark move with the content: a collector is moved only while no
// writer records into it (when a span is placed in a graph).
DepsCollector::DepsCollector(DepsCollector&& o) noexcept
    : label(o.label),
      units(std::move(o.units)),
      units_recursive(std::move(o.units_recursive)),
      probe_hits_by_mod(std::move(o.probe_hits_by_mod)),
      symbols(std::move(o.symbols)),
      assigns(std::move(o.assigns)),
      called_spans(std::move(o.called_spans)),
      writer_refs(o.writer_refs.load()),
      has_deps(o.has_deps) {}

DepsCollector& DepsCollector::operator=(DepsCollector&& o) noexcept {
  if (this != &o) {
    label = o.label;
    units = std::move(o.units);
    units_recursive = std::move(o.units_recursive);
    probe_hits_by_mod = std::move(o.probe_hits_by_mod);
    symbols = std::move(o.symbols);
    assigns = std::move(o.assigns);
    called_spans = std::move(o.called_spans);
    writer_refs.store(o.writer_refs.load());
    has_deps = o.has_deps;
  }
  return *this;
}

}  // namespace vorn::pgraph
