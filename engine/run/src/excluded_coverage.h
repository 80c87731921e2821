// The coverage of what this run does not execute, copied from the loaded baselines into the
// master's live graph: skipped tests, non-test spans the changes did not reach, and the code
// units of modules the walk never touched and this run does not load. The first baseline in
// load order that covers a span wins.
#pragma once

#include <span>
#include <vector>

#include <cstdint>

namespace vorn::graph_serde {
class StableAlloc;
}
namespace vorn::live {
class LangSession;
class OrderedStrSet;
class Session;
}  // namespace vorn::live
namespace vorn::pgraph {
class GlobalCoverage;
}

namespace vorn::run {

struct LoadedBaseline;
class TestRegistry;
class TestSelector;

// Set on a live test span whose coverage came from a baseline for an in-scope test that was
// not selected.
inline constexpr uint64_t kSpanFlagCopiedSkipped = 0x100000;

// Copies from the baselines in load order, each under the process-wide coverage lock of
// `coverage` (none: no lock); their collectors are emptied, the caller drops them. New unit
// collectors go into `arena`, the live graph's. With `wants_lines` (this run records line
// coverage) a baseline whose tests recorded no line hits is reported by its job's name.
void copy_excluded_coverage(std::span<LoadedBaseline> baselines, TestRegistry& registry,
                            const live::OrderedStrSet& loaded_names, graph_serde::StableAlloc& arena,
                            pgraph::GlobalCoverage* coverage, bool wants_lines = false);

// The selector's baselines, taken out of it and dropped but for their jobs, which it keeps.
void copy_excluded_coverage(TestSelector& selector, live::Session& session);

// Gives each changed module whose text no process of this run loaded (not in
// `loaded_names`, no live probes) the probes of its new text through `lang`, so that the
// baselines' hits of its unchanged units land on its new lines. Only where the run records
// line coverage; under the session lock and outside the coverage lock (the interpreter's
// lock is taken).
void place_changed_module_probes(std::span<LoadedBaseline> baselines, const live::OrderedStrSet& loaded_names,
                                 live::LangSession& lang);

// The same, placing probes first.
void copy_excluded_coverage(TestSelector& selector, live::LangSession& lang);

}  // namespace vorn::run
