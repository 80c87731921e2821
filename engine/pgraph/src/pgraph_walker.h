// `PGraphWalker`: turns the changes a baseline diff found into required tests. The "used"
// walk follows a span forward to everything it ran, read and assigned; the "affected" walk
// follows a change backwards through the usage index to every unit, symbol and span that
// depended on it, and reports each test span it reaches to the `PGraphWalkHandler` with an
// explanation of the chain (`DisplayStack`).
//
// Visits are stamped, not cleared: a unit or symbol counts as visited when its stamp equals
// the current walk's. Starting a new walk (`reset_visits`) costs one increment and clearing
// one small set.
//
// The walks follow chains of the stored baseline, which can be as long as the graph is
// large, so they keep their own stack of pending steps instead of recursing; the steps run
// in exactly the order of the recursive definitions (each object's pre-order work, its
// callees in order, then its post-order work), so visits, reports and explanations are the
// same.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "pgraph/code_unit.h"
#include "pgraph/core_pgraph.h"
#include "pgraph/coverage_span.h"
#include "pgraph/deps_collector.h"
#include "pgraph/job_ref.h"
#include "pgraph/module.h"
#include "pgraph/scope.h"
#include "pgraph/usage_flags.h"
#include "pgraph/usage_index.h"

namespace vorn::pgraph {

class PGraphMap;

// Receives the walker's decisions (the test registry of the selection).
class PGraphWalkHandler {
 public:
  virtual ~PGraphWalkHandler() = default;
  // The test is required for the baseline run `job`; `reason` explains the chain from the
  // change to the test; `reusable` says whether the test's span was still in the reusable
  // set when the walk reached it.
  virtual void mark_required(std::string_view test_name, const JobRef& job, std::string reason, bool reusable) = 0;
  // The caller selected the test for its own reasons (the walker never calls this).
  virtual void mark_selected(std::string_view test_name, const JobRef& job, std::string reason) = 0;
};

// Entries of the explanation stack; the variant index is the entry's kind (0 to 5).
struct ExplainUnit {
  const CodeUnit* unit;
};
struct ExplainSpan {
  const CoverageSpan* span;
};
struct ExplainSymbol {
  const SymbolCore* symbol;
};
struct ExplainDeletedModule {  // a baseline source module with no current counterpart
  const SourceModuleCore* module;
};
struct ExplainBinaryModule {
  const ModuleCore* module;
};
struct ExplainStartedProcess {  // a span that started a process the engine may not have followed
  const CoverageSpan* span;
};
using ExplainEntry = std::variant<ExplainUnit, ExplainSpan, ExplainSymbol, ExplainDeletedModule, ExplainBinaryModule,
                                  ExplainStartedProcess>;

// The chain of the affected walk, oldest first. Pushing or popping while the stack is being
// displayed (a walk started from inside an explanation) is fatal.
class ExplainStack {
 public:
  void push(ExplainEntry entry);
  void pop();
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // Read access for the display; the stack cannot change until the borrow ends.
  class Borrow {
   public:
    explicit Borrow(const ExplainStack& s);
    ~Borrow();
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    const std::vector<ExplainEntry>& entries() const { return s_.entries_; }

   private:
    const ExplainStack& s_;
  };

 private:
  std::vector<ExplainEntry> entries_;
  mutable bool borrowed_ = false;
};

// What the selector keeps of a walker once its walks are done.
struct WalkResult {
  AddrSet<CoverageSpan> reusable_spans;  // spans whose recorded outcome may still be reused
  AddrSet<SourceModuleCore> touched_modules;
  // Modules whose import-time code (a module-level statement, a class body, or what they
  // called) the affected walk reached: importing them may now fail or bind other values.
  AddrSet<SourceModuleCore> import_modules;
};

class PGraphWalker {
 public:
  // Zeroed stamps for `n_units` baseline units (the usage index's unit count), empty sets,
  // stamp 1.
  static PGraphWalker create(BaselineReport report, size_t n_units);

  PGraphWalker(PGraphWalker&&) noexcept = default;
  PGraphWalker& operator=(PGraphWalker&&) noexcept = default;

  // Puts into `reusable_spans` every baseline span whose outcome is OK, SKIPPED_IN_CODE,
  // XPASS, XFAIL, SKIPPED_BY_CONFIG, OK_FLAKY or SKIPPED_REDUNDANT, or whose type stands for
  // work outside the test process.
  void init_results(const CorePGraph& baseline);

  // Starts a new walk: units, symbols and spans reached before are reached again.
  void reset_visits();

  // True, stamping the symbol, when it was not visited in the current walk.
  bool visit_symbol(const SymbolCore& symbol);

  // Used walk: marks what a span ran, read and assigned. Calls no handler.
  void mark_span_used(const CoverageSpan& span, const UsageIndex& index);
  void mark_collector_used(const DepsCollector& collector, const UsageIndex& index);
  // True when the unit was newly visited.
  bool mark_unit_used(const CodeUnit& unit, const UsageIndex& index);
  void mark_unit_used_recursive(const CodeUnit& unit, const UsageIndex& index);
  void mark_symbol_used(const SymbolCore& symbol, const UsageIndex& index);

  // Affected walk: everything that depended on the object, reporting each test span reached.
  void mark_unit_affected(PGraphWalkHandler& handler, const PGraphMap& map, const UsageIndex& index,
                          const CodeUnit& unit);
  void mark_span_affected(PGraphWalkHandler& handler, const PGraphMap& map, const UsageIndex& index,
                          const CoverageSpan& span);
  void mark_symbol_affected(PGraphWalkHandler& handler, const PGraphMap& map, const UsageIndex& index,
                            const SymbolCore& symbol);
  void mark_bin_mod_affected(PGraphWalkHandler& handler, const PGraphMap& map, const UsageIndex& index,
                             const ModuleCore& module);
  // An import binding that the baseline module `module` did not have (the diff's added
  // aliases), taken as a change of that name in the module: every unit of `module` that read
  // a symbol named `name` which the module does not define itself (a builtin, a name from a
  // star import, a global set from elsewhere) now reads the new binding instead, and is
  // affected. Each such unit is explained by the symbol it read.
  void mark_added_alias_affected(PGraphWalkHandler& handler, const PGraphMap& map, const UsageIndex& index,
                                 const SourceModuleCore& module, std::string_view name);

  // Moves the reusable spans and the touched and import modules out and hands the report back.
  std::pair<WalkResult, BaselineReport> into_result() &&;

  std::vector<uint32_t> unit_stamps;    // indexed by a unit's flat_index
  std::vector<uint32_t> symbol_stamps;  // indexed by a symbol's flat_index, grown on demand
  std::unordered_map<const CoverageSpan*, uint32_t, AddrFoldHash> span_stamps;  // the used walk's
  AddrSet<const CoverageSpan> affected_spans;                                  // since the last reset
  AddrSet<const ModuleCore> affected_bin_modules;                              // never reset
  BaselineReport report;
  AddrSet<CoverageSpan> reusable_spans;
  AddrSet<SourceModuleCore> touched_modules;
  AddrSet<SourceModuleCore> import_modules;  // the affected walk's only; see WalkResult
  ExplainStack stack;  // the affected walk's chain; the caller may push a deleted module
  uint32_t stamp = 1;

 private:
  explicit PGraphWalker(BaselineReport report, size_t n_units);

  class AffectedScope;
  class Walk;
  uint32_t& unit_stamp(const CodeUnit& unit);

  // Symbols outside the module scopes (a binary module's symbol table, for one) are not
  // flattened and keep flat_index 0; each gets its own stamp here so that they do not share
  // one slot.
  std::unordered_map<const SymbolCore*, uint32_t, AddrFoldHash> unnumbered_symbol_stamps_;
  // Functions reached through a value they read on recorded lines since the last reset.
  AddrSet<const CodeUnit> line_read_units_;
  // Module -> the modules it imports, directly or not (itself included), for the state
  // writers' walk; built on first need.
  std::unordered_map<const ModuleCore*, AddrSet<const ModuleCore>, AddrFoldHash> import_reach_;
  std::unordered_map<const CodeUnit*, bool, AddrFoldHash> built_at_import_;  // by class unit; never reset
  const AddrSet<const ModuleCore>& import_reach(const ModuleCore& module);
  // Set when a used walk stamped objects with the current stamp: the next affected walk
  // started from outside must not take those visits for its own.
  bool used_walk_in_stamp_ = false;
  // Nesting of affected-walk calls; 0 between top-level calls.
  uint32_t affected_depth_ = 0;
  // A walk of reach only (a side of a class-level name's change): reports no test.
  bool quiet_ = false;
  // The class-level names whose two sides are being walked, outermost first, shared with the
  // walkers of those sides: a side that reaches one of them again (or nests too deep) takes
  // the whole class instead of walking its sides once more, for ever. The outermost walker
  // owns it; a side's walker points to it.
  using AttrChain = std::vector<std::pair<const CodeUnit*, const SymbolCore*>>;
  AttrChain own_attr_chain_;
  AttrChain* attr_chain_ = nullptr;
  AttrChain& attr_chain() { return attr_chain_ != nullptr ? *attr_chain_ : own_attr_chain_; }
};

}  // namespace vorn::pgraph
