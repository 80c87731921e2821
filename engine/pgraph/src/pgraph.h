// The live program graph of a running process (`PGraph`): a `CorePGraph` with lookup maps
// by logical path and environment hash, deduplication of anonymous spans by their
// dependency digest, merging of probe hits from other processes and, in workers and
// application processes, a `PGraphDelta` that records what the graph gained since the last
// flush. `PGraphLoader` is how graph operations ask the language session for modules and
// environments they meet, and for source positions in messages.
//
// Single-threaded: a live graph, its delta and its arena belong to the thread that drives
// the session (callers serialise access).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/u128.h"
#include "graph_serde/core/serde.h"
#include "graph_serde/mem/stable_alloc.h"
#include "graph_serde/mem/stable_map.h"
#include "lpath/logical_path.h"
#include "pgraph/core_pgraph.h"

namespace vorn::pgraph {

class PGraphMap;
using graph_serde::StableAllocRef;

// A registered module: a source module, or a module core without source (binary).
struct ModuleCoreRef {
  struct Source {
    SourceModuleCore* module;
  };
  struct Binary {
    ModuleCore* module;
  };
  std::variant<Source, Binary> value;

  static ModuleCoreRef source(SourceModuleCore* m) { return {Source{m}}; }
  static ModuleCoreRef binary(ModuleCore* m) { return {Binary{m}}; }
  bool is_source() const { return value.index() == 0; }
  // Null for a binary module.
  SourceModuleCore* as_source() const { return is_source() ? std::get<Source>(value).module : nullptr; }
  // A source module's inner core, or the binary module itself.
  ModuleCore* core() const { return is_source() ? std::get<Source>(value).module->inner : std::get<Binary>(value).module; }
  friend bool operator==(const ModuleCoreRef& a, const ModuleCoreRef& b) {
    return a.is_source() == b.is_source() && a.core() == b.core();
  }
};

// Implemented by the Python session. Operations in this fixed order.
class PGraphLoader {
 public:
  virtual ~PGraphLoader() = default;
  // The live module now registered for `path` (source or binary), or none when nothing can
  // be loaded there. `init` carries the name interned in the live arena and the live env.
  virtual std::optional<ModuleCoreRef> try_load_module(const lpath::LogicalPath& path, const ModuleInit& init) = 0;
  // True when every source root of the environment's import directories is known here.
  virtual bool ensure_env(const ModuleEnv& env) = 0;
  // File, line and column of an offset, for messages.
  virtual std::string format_pos(const SourceModuleCore& module, SourceOffset offset) = 0;
  // File and range, for messages.
  virtual std::string format_range(const SourceModuleCore& module, SourceOffset start, SourceOffset end) = 0;
  // The unit's file and range.
  virtual std::string format_unit(const CodeUnit& unit) {
    const SourceRange r = unit.range();
    return format_range(*unit.module, r.start, r.end);
  }
};

// A string hash with new random keys for every table.
struct RandomStrHash {
  RandomAddrHash keys;
  size_t operator()(std::string_view s) const noexcept;
};

// Test spans of a process with a delta: owned by the delta (not the arena) until sent.
using OwnSpans = std::unordered_map<std::string_view, std::unique_ptr<CoverageSpan>, RandomStrHash>;
// Importer -> imported modules added since the last flush.
using ModuleDeps = std::unordered_map<ModuleCore*, ModuleSet, RandomAddrHash>;

// What a worker's or application's graph gained since its last flush. Travels as a bare
// data stream on the connection's sessions; every field defaults to empty.
struct PGraphDelta {
  std::vector<ModuleEnv*> module_envs;
  std::vector<SourceModuleCore*> modules;  // finished loading; appended by the live session
  std::vector<ModuleCore*> bin_modules;
  std::vector<CoverageSpan*> spans;  // spans of the core created or finished
  OwnSpans own_spans;                // test spans, inline
  GlobalHits global_hits;
  ModuleDeps module_deps;

  void add_import(ModuleCore* importer, ModuleCore* imported);
  // The stored span for `key`: `span` itself when the key is new, else the earlier one
  // (`span` is released).
  CoverageSpan* add_own_span(std::string_view key, CoverageSpan span);
  // After the delta was written: releases the collectors of the listed spans and of the
  // listed modules' units, empties the lists (keeping capacity) and drops the maps' entries.
  void clear();

  bool is_empty() const {
    return module_envs.empty() && modules.empty() && bin_modules.empty() && spans.empty() && own_spans.empty() &&
           global_hits.empty() && module_deps.empty();
  }
  // Stored as the record declared in graph_check.cpp, which keeps its field list out of here.
};

// The flag merge of an existing span: a fixture scope (16..20) in `f` replaces the word's,
// a coverage mode in `f` replaces the word's (either keeps only bits 0-7 and 16-23 of the
// word), the remote-calls bit is added, and the line-reads bit stays only when both have it.
// Bit 7 of `f` is clear.
uint64_t merge_span_flags(uint64_t word, uint64_t f);

struct U128Hash {
  size_t operator()(u128 v) const noexcept {
    return static_cast<size_t>(u128_lo(v) ^ (u128_hi(v) * 0x9E3779B97F4A7C15ULL));
  }
};

class PGraph {
 public:
  // An empty graph over `arena` with the given job; no delta.
  PGraph(StableAllocRef arena, JobRef job);
  PGraph(const PGraph&) = delete;
  PGraph& operator=(const PGraph&) = delete;

  StableAlloc& alloc() const { return *arena; }

  // Starts recording additions; nothing when already on.
  void enable_delta();

  // Environments.
  ModuleEnv* add_module_env(ModuleEnv env);
  ModuleEnv* find_env(u128 hash) const;
  // Re-enters `env` under its new hash; the delta is not told.
  void add_env_import_dir(ModuleEnv& env, ImportDir dir);

  // Modules. Neither add registers the path: `add_module` does.
  SourceModuleCore* add_file_module(SourceModuleCore module);
  ModuleCore* add_bin_module(ModuleCore module);
  // Fatal for a path registered before ("Module already exists by path: ...").
  void add_module(ModuleCoreRef module);
  std::optional<ModuleCoreRef> find_module(const lpath::LogicalPath& path) const;
  void add_import(ModuleCore& importer, ModuleCore& imported);

  // The span of that type and name, created on first use; an existing span gets `flags`
  // merged in. Test spans of a process with a delta live in the delta only.
  CoverageSpan* get_span(std::string_view typ, std::string_view name, uint64_t flags);
  // Joins a finished provisional span to the graph and returns the span that now stands
  // for it: anonymous spans are numbered with `n` or replaced by an existing span with the
  // same dependency digest.
  CoverageSpan* finish_provisional_span(CoverageSpan span, uint64_t n);
  // Merges probe hits of another graph (consumed) into `global_hits`, each number once per
  // module, in order of first arrival. Modules the mapping does not know are skipped.
  void merge_global_hits(const PGraphMap& mapping, GlobalHits&& hits);

  // Interned "<typ>:<name>".
  std::string_view span_key(std::string_view typ, std::string_view name) const;

  // Declared first so that it is released last, after everything placed in it.
  StableAllocRef arena;
  CorePGraph core;
  std::optional<PGraphDelta> delta;
  std::unordered_map<u128, ModuleEnv*, U128Hash> envs_by_hash;
  std::unordered_map<lpath::LogicalPath, ModuleCoreRef> modules_by_path;  // keys borrow the modules' paths
  StableMap<u128, CoverageSpan*> spans_by_digest;                        // anonymous spans
  std::unordered_map<const SourceModuleCore*, std::vector<bool>, RandomAddrHash> hit_bits;
  // Probe numbers merged for a module that lie far beyond its probes (only damaged data has
  // them): kept here instead of in `hit_bits`, whose bit vector would otherwise grow to the
  // number (half a gigabyte for the largest one) at the request of a few bytes of a message.
  std::unordered_map<const SourceModuleCore*, std::unordered_set<uint32_t>, RandomAddrHash> hit_overflow;
};

}  // namespace vorn::pgraph

namespace vorn::graph_serde {

// The record's own form (declared with the reader in graph_check.cpp); reading then checks
// the links of what it decoded (graph_check.h). Out of line: the record's field list
// instantiates the codecs of every field type.
template <>
struct GraphSerde<pgraph::PGraphDelta> {
  static constexpr std::string_view type_name = "PGraphDelta";
  static const LogicalType* build_type(Schema& schema);
  static void serialize(const pgraph::PGraphDelta& v, SerializeSession& session, serialize::Sink& sink);
  static pgraph::PGraphDelta deserialize(DeserializeSession& session, Source& source, const LogicalType& stored);
  static std::optional<pgraph::PGraphDelta> try_default();
};

}  // namespace vorn::graph_serde
