// A stored baseline as the test selection reads it: the schema block of the graph, then its
// data stream. A blob that decodes is then put through the selection's whole use of it: the
// diff against the current sources, the usage index, used and affected walks from every
// change with their explanations, and being written and read again. Damaged blobs give an
// error; nothing they contain may stop the process.
#include "fuzz_support.h"
#include "pgraph/pgraph_diff.h"
#include "pgraph/pgraph_walker.h"
#include "pgraph/usage_index.h"

using namespace vorn;
using namespace vorn::pgraph;

namespace {

constexpr const char* kName = "core pgraph fuzzer";

class CountingHandler : public PGraphWalkHandler {
 public:
  void mark_required(std::string_view, const JobRef&, std::string reason, bool) override {
    if (reason.empty()) fuzz::die(kName, "a test was required without an explanation");
    ++required;
  }
  void mark_selected(std::string_view, const JobRef&, std::string) override {}
  size_t required = 0;
};

// Written again and read back, the graph keeps its lists.
void check_round_trip(const CorePGraph& graph) {
  graph_serde::SerializeSession writer;
  std::vector<uint8_t> bytes;
  try {
    bytes = graph_serde::to_bytes(graph, writer);
  } catch (const IoError& e) {
    fuzz::die(kName, fmt::format("a decoded graph cannot be written: {}", e.message()));
  }
  graph_serde::DeserializeSession reader(graph_serde::StableAlloc::create(),
                                         graph_serde::DeserializeSession::Unowned::kDestroy);
  try {
    const CorePGraph back = graph_serde::from_bytes<CorePGraph>(reader, bytes);
    if (back.module_envs.len() != graph.module_envs.len() || back.modules.len() != graph.modules.len() ||
        back.spans.len() != graph.spans.len() || back.bin_modules.len() != graph.bin_modules.len() ||
        back.not_loaded.size() != graph.not_loaded.size() || back.global_hits.size() != graph.global_hits.size())
      fuzz::die(kName, "a decoded graph reads back with other counts");
  } catch (const IoError& e) {
    fuzz::die(kName, fmt::format("a decoded graph does not read back: {}", e.message()));
  }
}

// The test selector's use of a baseline.
void select(graph_serde::StableAllocRef arena, CorePGraph baseline) {
  PGraph live(graph_serde::StableAlloc::create(), JobRef{});
  fuzz::FuzzLoader loader(live);
  PGraphDiff diff(live, loader, std::move(arena), std::move(baseline));
  RelPathSet unchanged;
  BaselineReport report = BaselineReport::create(*diff.baseline_arena, *diff.baseline.job);
  diff.build(unchanged, report);
  UsageIndex index = UsageIndex::create(diff.baseline);
  PGraphWalker walker = PGraphWalker::create(std::move(report), index.units.size());
  walker.init_results(diff.baseline);
  CountingHandler handler;
  for (const auto& e : diff.baseline.spans) walker.mark_span_used(*e.value, index);
  for (const ModuleDiff& md : diff.module_diffs) {
    for (const DiffHunk& h : md.units.hunks) {
      for (uint32_t i = h.before.start; i < h.before.end; ++i)
        walker.mark_unit_affected(handler, diff.map, index, **md.baseline->units.get(i));
      walker.reset_visits();
    }
  }
  for (SymbolCore* s : diff.modified_aliases) {
    walker.mark_symbol_affected(handler, diff.map, index, *s);
    walker.reset_visits();
  }
  for (const AddedAlias& a : diff.added_aliases) {
    walker.mark_added_alias_affected(handler, diff.map, index, *a.baseline_module, a.symbol->name);
    walker.reset_visits();
  }
  for (ModuleCore* m : diff.changed_bin_modules) {
    walker.mark_bin_mod_affected(handler, diff.map, index, *m);
    walker.reset_visits();
  }
  for (const auto& box : diff.baseline.modules) {
    if (diff.map.mapped_module(*box) != nullptr) continue;
    walker.stack.push(ExplainDeletedModule{box.get()});
    for (const auto& u : box->units) {
      walker.mark_unit_affected(handler, diff.map, index, *u);
      (void)loader.format_unit(*u);
    }
    walker.stack.pop();
    walker.reset_visits();
  }
  for (const auto& e : diff.baseline.spans) walker.mark_span_affected(handler, diff.map, index, *e.value);
  if (!walker.stack.empty()) fuzz::die(kName, "the explanation stack is not empty after the walks");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::set_up();
  graph_serde::DeserializeSession session(graph_serde::StableAlloc::create());
  std::optional<CorePGraph> graph;
  try {
    // As the loader reads a baseline: a failed decode frees what it built.
    graph.emplace(graph_serde::from_stored_bytes<CorePGraph>(session, {data, size}));
  } catch (const IoError&) {
    return 0;
  }
  graph->normalize_coverage();
  (void)graph->build_unit_parent_map();
  (void)graph->n_not_loaded_lines();
  check_round_trip(*graph);
  select(session.arena_ref(), std::move(*graph));
  graph.reset();
  // The baseline's session goes after the graph that owns its objects.
  session.destroy_unowned();
  return 0;
}
