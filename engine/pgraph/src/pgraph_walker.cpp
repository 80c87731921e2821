#include "pgraph/pgraph_walker.h"

#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "pgraph/display_stack.h"

namespace vorn::pgraph {

namespace {
constexpr std::string_view kTarget = "pgraph.walk";

// SpanResult values whose recorded outcome may be reused: OK, SKIPPED_IN_CODE, XPASS,
// XFAIL, SKIPPED_BY_CONFIG, OK_FLAKY, SKIPPED_REDUNDANT.
constexpr uint32_t kReusableResults = 0xdd2;
}  // namespace

void ExplainStack::push(ExplainEntry entry) {
  check(!borrowed_, "already borrowed: explanation stack");
  entries_.push_back(entry);
}

void ExplainStack::pop() {
  check(!borrowed_, "already borrowed: explanation stack");
  check(!entries_.empty(), "index out of bounds");
  entries_.pop_back();
}

ExplainStack::Borrow::Borrow(const ExplainStack& s) : s_(s) {
  check(!s_.borrowed_, "already borrowed: explanation stack");
  s_.borrowed_ = true;
}

ExplainStack::Borrow::~Borrow() { s_.borrowed_ = false; }

// Brackets one affected-walk call. A top-level call that finds the current stamp used by a
// used walk starts a new walk first: otherwise every unit and symbol the used walk reached
// would count as already affected, and the tests behind them would be missed.
class PGraphWalker::AffectedScope {
 public:
  explicit AffectedScope(PGraphWalker& w) : w_(w) {
    if (w_.affected_depth_ == 0 && w_.used_walk_in_stamp_) w_.reset_visits();
    ++w_.affected_depth_;
  }
  ~AffectedScope() { --w_.affected_depth_; }
  AffectedScope(const AffectedScope&) = delete;
  AffectedScope& operator=(const AffectedScope&) = delete;

 private:
  PGraphWalker& w_;
};

PGraphWalker::PGraphWalker(BaselineReport report, size_t n_units)
    : unit_stamps(n_units, 0), report(std::move(report)) {}

PGraphWalker PGraphWalker::create(BaselineReport report, size_t n_units) {
  return PGraphWalker(std::move(report), n_units);
}

void PGraphWalker::init_results(const CorePGraph& baseline) {
  for (const auto& entry : baseline.spans) {
    CoverageSpan* span = entry.value.get();
    const uint32_t result = static_cast<uint8_t>(span->result) & 0x1f;
    if (((kReusableResults >> result) & 1) != 0 || UsageFlags::from_span_type(span->typ).out_of_process()) {
      reusable_spans.insert(span);
    }
  }
}

void PGraphWalker::reset_visits() {
  ++stamp;
  affected_spans.clear();
  used_walk_in_stamp_ = false;
}

uint32_t& PGraphWalker::unit_stamp(const CodeUnit& unit) {
  check(unit.flat_index < unit_stamps.size(), "index out of bounds");
  return unit_stamps[unit.flat_index];
}

bool PGraphWalker::visit_symbol(const SymbolCore& symbol) {
  uint32_t* slot;
  if (symbol.flat_index == 0) {
    slot = &unnumbered_symbol_stamps_[&symbol];
  } else {
    if (symbol.flat_index >= symbol_stamps.size()) symbol_stamps.resize(size_t{symbol.flat_index} + 1, 0);
    slot = &symbol_stamps[symbol.flat_index];
  }
  if (*slot == stamp) return false;
  *slot = stamp;
  return true;
}

// ---- used walk ----

void PGraphWalker::mark_span_used(const CoverageSpan& span, const UsageIndex& index) {
  used_walk_in_stamp_ = true;
  uint32_t& st = span_stamps[&span];
  if (st == stamp) return;
  st = stamp;
  for (CoverageSpan* called : span.collector.called_spans) mark_span_used(*called, index);
  mark_collector_used(span.collector, index);
}

void PGraphWalker::mark_collector_used(const DepsCollector& collector, const UsageIndex& index) {
  for (CodeUnit* u : collector.units) mark_unit_used(*u, index);
  for (CodeUnit* u : collector.units_recursive) mark_unit_used_recursive(*u, index);
  for (SymbolCore* s : collector.symbols) mark_symbol_used(*s, index);
}

bool PGraphWalker::mark_unit_used(const CodeUnit& unit, const UsageIndex& index) {
  used_walk_in_stamp_ = true;
  uint32_t& st = unit_stamp(unit);
  if (st == stamp) return false;
  st = stamp;
  touched_modules.insert(unit.module);
  for (SymbolCore* s : unit.uses) mark_symbol_used(*s, index);
  for (CodeUnit* d : unit.static_deps) mark_unit_used(*d, index);
  if (unit.collector) mark_collector_used(**unit.collector, index);
  return true;
}

void PGraphWalker::mark_unit_used_recursive(const CodeUnit& unit, const UsageIndex& index) {
  if (!mark_unit_used(unit, index)) return;
  for (CodeUnit* child : unit.child_units) mark_unit_used_recursive(*child, index);
}

void PGraphWalker::mark_symbol_used(const SymbolCore& symbol, const UsageIndex& index) {
  used_walk_in_stamp_ = true;
  if (!visit_symbol(symbol)) return;
  // The code that assigns a symbol must run for its readers to see it.
  for (CodeUnit* w : UsageIndex::get(index.symbol_writers, &symbol)) mark_unit_used(*w, index);
  for (SymbolCore* t : symbol.alias_targets()) mark_symbol_used(*t, index);
}

// ---- affected walk ----

void PGraphWalker::mark_unit_affected(PGraphWalkHandler& handler, const PGraphMap& map, const UsageIndex& index,
                                      const CodeUnit& unit) {
  AffectedScope scope(*this);
  uint32_t& st = unit_stamp(unit);
  if (st == stamp) return;
  st = stamp;
  touched_modules.insert(unit.module);
  stack.push(ExplainUnit{&unit});
  for (CodeUnit* user : UsageIndex::get(index.unit_users, &unit)) mark_unit_affected(handler, map, index, *user);
  for (CoverageSpan* p : UsageIndex::get(index.unit_spans, &unit)) mark_span_affected(handler, map, index, *p);
  for (CoverageSpan* p : UsageIndex::get(index.unit_endpoint_spans, &unit)) {
    mark_span_affected(handler, map, index, *p);
  }
  // A load-time unit's references to functions reach the remote requests that call them.
  if (index.load_time_units.contains(&unit)) {
    for (SymbolCore* s : unit.uncalled_refs) {
      for (CodeUnit* w : UsageIndex::get(index.symbol_writers, s)) {
        if ((w->flags & kUnitFunction) == 0) continue;
        for (CoverageSpan* p : UsageIndex::get(index.unit_remote_spans, w)) {
          mark_span_affected(handler, map, index, *p);
        }
      }
    }
  }
  for (SymbolCore* s : unit.assigns) {
    // A from-import statement's import bindings change only through the alias diff.
    if ((unit.flags & kUnitFromImport) != 0 && s->is_alias()) continue;
    mark_symbol_affected(handler, map, index, *s);
  }
  if (unit.collector) {
    for (SymbolCore* s : (*unit.collector)->assigns) mark_symbol_affected(handler, map, index, *s);
  }
  stack.pop();
}

void PGraphWalker::mark_span_affected(PGraphWalkHandler& handler, const PGraphMap& map, const UsageIndex& index,
                                      const CoverageSpan& span) {
  AffectedScope scope(*this);
  if (!affected_spans.insert(&span).second) return;
  const bool was_reusable = reusable_spans.erase(const_cast<CoverageSpan*>(&span)) != 0;
  stack.push(ExplainSpan{&span});
  for (CoverageSpan* caller : UsageIndex::get(index.span_callers, &span)) {
    mark_span_affected(handler, map, index, *caller);
  }
  if (span.typ == "test") {
    std::string reason = DisplayStack(*this, map).to_string();
    handler.mark_required(span.name, *report.job, std::move(reason), was_reusable);
  }
  stack.pop();
}

void PGraphWalker::mark_symbol_affected(PGraphWalkHandler& handler, const PGraphMap& map, const UsageIndex& index,
                                        const SymbolCore& symbol) {
  AffectedScope scope(*this);
  if (!visit_symbol(symbol)) return;
  const std::span<CodeUnit* const> writers = UsageIndex::get(index.symbol_writers, &symbol);
  std::string_view module_name = "<unknown>";
  if (writers.empty()) {
    log::debug(kTarget, "Cannot find symbol writer module for symbol {}, might be a module symbol", symbol.name);
  } else {
    module_name = writers.front()->module->inner->name;
  }
  log::trace(kTarget, "Symbol marked: {}.{}", module_name, symbol.name);
  stack.push(ExplainSymbol{&symbol});
  for (CodeUnit* reader : UsageIndex::get(index.symbol_readers, &symbol)) {
    mark_unit_affected(handler, map, index, *reader);
  }
  for (CoverageSpan* reader : UsageIndex::get(index.symbol_span_readers, &symbol)) {
    mark_span_affected(handler, map, index, *reader);
  }
  for (SymbolCore* alias : UsageIndex::get(index.symbol_aliases, &symbol)) {
    mark_symbol_affected(handler, map, index, *alias);
  }
  stack.pop();
}

void PGraphWalker::mark_bin_mod_affected(PGraphWalkHandler& handler, const PGraphMap& map, const UsageIndex& index,
                                         const ModuleCore& module) {
  AffectedScope scope(*this);
  if (!affected_bin_modules.insert(&module).second) return;
  stack.push(ExplainBinaryModule{&module});
  for (SourceModuleCore* importer : UsageIndex::get(index.importers, &module)) {
    for (auto& unit : importer->units) mark_unit_affected(handler, map, index, *unit);
  }
  for (ModuleCore* importer : UsageIndex::get(index.bin_importers, &module)) {
    mark_bin_mod_affected(handler, map, index, *importer);
  }
  stack.pop();
}

std::pair<WalkResult, BaselineReport> PGraphWalker::into_result() && {
  return {WalkResult{std::move(reusable_spans), std::move(touched_modules)}, std::move(report)};
}

}  // namespace vorn::pgraph
