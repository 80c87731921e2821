// `FatDepsCollector`: coverage spans of an application process packed with every source
// module and environment their collectors reach, so that the master can decode and merge
// them from one message (sent on the connection's sessions, so objects the master already
// has travel as back references).
#pragma once

#include <functional>
#include <vector>

#include "graph_serde/core/serde.h"
#include "pgraph/coverage_span.h"
#include "pgraph/module.h"
#include "pgraph/module_env.h"

namespace vorn::pgraph {

class PGraph;

// The live session's symbol records, as the bundle builder needs them: the source module
// that declares a bound symbol, or null for a symbol without a record. Implemented by the
// live session, whose lock the caller holds while the bundle is built.
class SymbolModuleLookup {
 public:
  virtual ~SymbolModuleLookup() = default;
  virtual SourceModuleCore* declaring_module(const SymbolCore& symbol) const = 0;
};

struct FatDepsCollector {
  std::vector<ModuleEnv*> module_envs;       // the distinct environments of `modules`
  std::vector<SourceModuleCore*> modules;    // each once; order carries no meaning
  std::vector<CoverageSpan*> spans;          // the reported spans, in the caller's order

  // Walks the given spans' collectors (and the spans they call), the modules they reach,
  // those modules' imports and unit collectors. `is_known` (true for a module the receiver
  // holds) only keeps a module out of the starting list; a module that something reaches is
  // included anyway.
  static FatDepsCollector build(const PGraph& graph, std::vector<CoverageSpan*> spans,
                                const std::function<bool(const SourceModuleCore&)>& is_known,
                                const SymbolModuleLookup& session);

  // Releases what decoding bundles on `session` produced: the decoded spans, modules, units
  // and environments are destroyed in place (their arena memory stays); objects that a
  // decoded graph's containers own are left to it.
  static void drop_from_session(graph_serde::DeserializeSession& session);

  // Every list defaults to empty.
  friend constexpr auto graph_serde_describe(std::type_identity<FatDepsCollector>);  // in the .cpp
};

}  // namespace vorn::pgraph

namespace vorn::graph_serde {

// The record's own form (graph_check.cpp); reading then checks the links of what it
// decoded (graph_check.h).
template <>
struct GraphSerde<pgraph::FatDepsCollector> : RecordOutOfLine<pgraph::FatDepsCollector> {
  static constexpr std::string_view type_name = "FatDepsCollector";
  static pgraph::FatDepsCollector deserialize(DeserializeSession& session, Source& source, const LogicalType& stored);
};
extern template struct RecordOutOfLine<pgraph::FatDepsCollector>;

}  // namespace vorn::graph_serde
