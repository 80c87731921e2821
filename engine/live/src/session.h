// The language-neutral live session of one process: its program graph, the live symbols of
// every bound name, the file modules by content hash and the from-imports that wait for
// their target. Created once per process by the language session that embeds it.
//
// Single-threaded: every operation runs on the thread holding the language session's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/uuid.h"
#include "graph_serde/mem/stable_alloc.h"
#include "graph_serde/mem/stable_vec.h"
#include "db/telemetry.h"
#include "live/file_module.h"
#include "live/run_context.h"
#include "live/scope.h"
#include "live/symbol.h"
#include "lpath/logical_path.h"
#include "pgraph/coverage_hooks.h"
#include "pgraph/job_ref.h"
#include "pgraph/module_env.h"
#include "pgraph/pgraph.h"
#include "tracer/otel.h"
#include "tracer/trace_context.h"

namespace vorn::env {
struct RoleConfig;
}  // namespace vorn::env
namespace vorn::kv {
class KvProvider;
}  // namespace vorn::kv

namespace vorn::live {

struct SessionConfig;  // the run settings of a process

// A from-import whose name did not exist yet in the module imported from.
struct PendingImport {
  Symbol* importer;  // the symbol the import binds
  FileModule* target;
  std::string_view name;  // interned
  pgraph::SourceRange range;
  bool always_executed;  // runs unconditionally at module level
};

// The attachment of a span that opened a coverage scope: the frame that restores the run
// context, and the provisional span (coverage modes 2 and 3) until finish_span merges or
// frees it.
struct SpanCoverage {
  SpanCoverage(CoverageFrame frame, std::unique_ptr<pgraph::CoverageSpan> provisional)
      : frame(std::move(frame)), provisional(std::move(provisional)) {}
  SpanCoverage(SpanCoverage&&) noexcept = default;
  ~SpanCoverage();

  CoverageFrame frame;
  std::unique_ptr<pgraph::CoverageSpan> provisional;
  uint64_t processes_at_start = 0;  // the process's count of started processes
};

struct StartedSpan {
  tracer::SpanRef ref;
  pgraph::CoverageSpan* coverage;  // the shared span (mode 1), the provisional span (2, 3), or none
};

struct FinishedSpan {
  tracer::SpanFrame frame;
  pgraph::CoverageSpan* coverage;  // the merged or kept provisional span (modes 2, 3), or none
};

// What the session's creator hands over.
struct SessionContext {
  std::string propagate_base;
  pgraph::JobRef job;
  std::shared_ptr<const SessionConfig> config;
  bool trace_worker_items = false;
  bool request_coverage = false;
  // The process-wide coverage switchboard; none before process coverage is installed (and in
  // tests that record no coverage).
  pgraph::GlobalCoverage* coverage = nullptr;
};

class Session {
 public:
  // Builds the root environment from `import_dirs` and registers it in the new graph.
  static std::unique_ptr<Session> create(graph_serde::StableAllocRef alloc, SessionContext ctx,
                                         graph_serde::StableVec<graph_serde::StableBox<pgraph::ImportDir>> import_dirs);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Declared first so that the arena outlives everything that points into it.
  graph_serde::StableAllocRef alloc;
  std::string propagate_base;
  std::vector<PendingImport> pending_imports;
  std::unordered_map<const pgraph::SymbolCore*, std::unique_ptr<Symbol>> symbols;
  std::unordered_map<pgraph::ModuleHash, FileModule*> file_modules;
  std::unordered_set<pgraph::ModuleHash> executed_modules;
  pgraph::ModuleEnv* root_env = nullptr;
  std::unordered_map<lpath::LogicalPathBuf, ModuleRef> modules_by_path;
  pgraph::PGraph pgraph;
  std::shared_ptr<const SessionConfig> config;
  bool trace_worker_items;
  bool request_coverage;
  pgraph::GlobalCoverage* coverage;
  // Raised and lowered by the language session around each nested analysis.
  uint32_t analysis_depth = 0;

  StableAlloc& arena() const { return *alloc; }
  // Appends `module` to the graph's delta when one is recorded.
  void add_file_module_ref(pgraph::SourceModuleCore& module);
  // Registers a new symbol (keyed by its core) and returns it.
  Symbol& add_symbol(Symbol symbol);
  // After an import cycle completed: rebinds the pending imports whose name now exists and
  // reports the others (by how the import runs), dropping them.
  void handle_loaded_scc();
  // Starts `span` (type, name, id and flags filled) on the run context's trace context, with
  // its coverage span by the flags' coverage mode, and opens a coverage scope for it when it
  // records coverage (its own span, else `default_collector`), when it is "main" or
  // "py.import", and for "server" and "consumer" under request coverage. `otel_type` is the
  // key its aggregate-only children fold under; `scope` replaces the span's own scope text.
  StartedSpan start_span(RunContext& rc, db::Span span, std::optional<std::string> otel_type,
                         std::optional<std::string> scope, pgraph::CoverageSpan* default_collector);
  // Finishes the span, restores the run context's coverage scope and finalises the span's
  // collector; none (with a warning) when the span was finished before.
  std::optional<FinishedSpan> finish_span(RunContext& rc, tracer::SpanRef& ref, uint8_t result,
                                          const db::StrMap& attribs);
  // Ends the process's tracing: closes the calling thread's trace context with `result` and
  // stops the tracer's threads.
  void close(uint8_t result);
  // The session part of the run context children receive (none when the base is empty); the
  // run context fills the other two.
  tracer::PropagateContext get_propagate_context() const;
  // The registry element at `local_index` of the file module with that hash; none for an
  // unknown hash or an index past the module's elements.
  const RegistryElement* get_registry_element(const pgraph::ModuleHash& hash, uint32_t local_index) const;
  // The instrumentation skipped tracking the element: its own unit counts as called from the
  // unit holding the registry. An unknown element is logged.
  void registry_element_ignored(const pgraph::ModuleHash& hash, uint32_t local_index);
  // A new child scope of `parent`, owned by the session.
  Scope& new_scope(Scope& parent, std::string_view name, pgraph::ScopeCore* core, uint8_t kind, bool module_level);

  // ---- the stored program graph (stored_graph.cpp); failures throw SessionError ----
  // Normalises the graph's coverage, encodes it and, unless the environment is offline, puts
  // it into the key-value service as the baseline of `job_id`.
  void save(const env::RoleConfig& role, const Uuid& job_id);
  // The baseline stored for `job_id`. Its objects and texts live in `arena`, which the caller
  // keeps as long as the graph (the graph does not hold it).
  static pgraph::CorePGraph load_by_job_id(graph_serde::StableAllocRef arena, const Uuid& job_id, kv::KvProvider& kv);
  // Decodes a stored blob whose frame records `content_size` (none: refused).
  static pgraph::CorePGraph load_pgraph(graph_serde::StableAllocRef arena, std::span<const uint8_t> blob,
                                        std::optional<uint64_t> content_size);

 private:
  Session(graph_serde::StableAllocRef alloc, SessionContext ctx);
  std::vector<std::unique_ptr<Scope>> scopes_;
};

}  // namespace vorn::live
