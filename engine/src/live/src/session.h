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
#include "live/file_module.h"
#include "live/scope.h"
#include "live/symbol.h"
#include "lpath/logical_path.h"
#include "pgraph/job_ref.h"
#include "pgraph/module_env.h"
#include "pgraph/pgraph.h"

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

// What the session's creator hands over.
struct SessionContext {
  std::string propagate_base;
  pgraph::JobRef job;
  std::shared_ptr<const SessionConfig> config;
  bool trace_worker_items = false;
  bool request_coverage = false;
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
