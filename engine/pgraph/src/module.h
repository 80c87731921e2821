// Modules of the program graph. Every module has a `ModuleCore` (name, logical location,
// environment, content hash, flags, module scope, load time, imports); a module whose
// source is analysed wraps it in a `SourceModuleCore` (size, lines, Git blob id, probe
// offsets, code units). A bare core is a binary module.
//
// Ownership: a SourceModuleCore owns its inner core (destroying the source module destroys
// the core); a binary module's core is owned by the graph's list of binary modules. All
// other references to modules are plain. A decoder refuses a core that two owners take over.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "graph_serde/core/serde.h"
#include "graph_serde/mem/stable_alloc.h"
#include "graph_serde/mem/stable_vec.h"
#include "lpath/logical_path.h"
#include "pgraph/code_unit.h"
#include "pgraph/module_env.h"
#include "pgraph/scope.h"
#include "pgraph/serde_codecs.h"
#include "pgraph/source_file.h"

namespace vorn::pgraph {

using graph_serde::OwnedRef;

// Module flags.
inline constexpr uint8_t kModDynamicImport = 0x01;  // loaded through a wrapped dynamic import call
inline constexpr uint8_t kModMain = 0x02;           // the program's main script
inline constexpr uint8_t kModTest = 0x04;           // test_*, *_test.py or conftest.py
inline constexpr uint8_t kModProjectDir = 0x08;     // a project directory loaded without source
inline constexpr uint8_t kModLeaf = 0x10;           // can have no child modules
inline constexpr uint8_t kModNoImportName = 0x20;   // empty, "__main__" or not an identifier path
inline constexpr uint8_t kModVolatile = 0x40;       // changed after analysis; loaded uninstrumented

// An address hash with new random keys for every table, for sets whose order must carry no
// meaning.
struct RandomAddrHash {
  RandomAddrHash();
  size_t operator()(const void* p) const noexcept;
  uint64_t k0, k1;
};

struct ModuleCore;
using ModuleSet = std::unordered_set<ModuleCore*, RandomAddrHash>;

struct ModuleInit {
  std::string_view name;  // dotted name; interned in the graph arena by with_alloc
  ModuleEnv* env;
  uint8_t flags;

  // The name interned in `arena`; adds kModNoImportName when the name is empty.
  static ModuleInit with_alloc(const ModuleInit& init, StableAlloc& arena);
};

struct ModuleCore {
  // Takes name, env and flags from `init` (already with_alloc'ed), root and relative path
  // from `path`; an empty scope on `arena`, zero load time and no imports.
  static ModuleCore create(StableAlloc& arena, const ModuleInit& init, lpath::LogicalPathBuf path, ModuleHash hash);

  ModuleCore(ModuleCore&&) noexcept = default;
  ModuleCore& operator=(ModuleCore&&) = delete;

  std::string_view name;  // arena-interned dotted name; may be empty
  lpath::LogicalRootRef root;
  ModuleEnv* env;
  std::filesystem::path rel_path;
  ModuleHash hash;
  uint8_t flags;
  ScopeCore symtable;
  std::chrono::nanoseconds load_time{0};  // the module body's own execution time
  ModuleSet imported_mods;

  // After the last full stop, or the whole name.
  std::string_view leaf_name() const;
  // The whole name for a package's "__init__.py", else up to the last full stop.
  std::string_view package_name() const;
  // Where children are looked up: the package directory for "__init__.py", else rel_path.
  lpath::LogicalPath package_path() const;
  lpath::LogicalPath logical_path() const { return lpath::LogicalPath{root, rel_path.native()}; }
  const ModuleSet& iter_imported() const { return imported_mods; }

  // "<name>:<relative path>".
  std::string display() const;

  // Stored in the order of the members above; `root`, `env`, `hash` and `symtable` are
  // required. A decoded core gets a freshly keyed `imported_mods`.
  friend constexpr auto graph_serde_describe(std::type_identity<ModuleCore>);  // in the .cpp

 private:
  ModuleCore(std::string_view name, lpath::LogicalRootRef root, ModuleEnv* env, std::filesystem::path rel_path,
             ModuleHash hash, uint8_t flags, ScopeCore symtable)
      : name(name),
        root(root),
        env(env),
        rel_path(std::move(rel_path)),
        hash(hash),
        flags(flags),
        symtable(std::move(symtable)) {}
};

struct SourceModuleCore {
  // A source module over `inner`, which it takes over (it must be in `arena` and owned by
  // nothing else): no probes, no units, allow_dyn_attrs false.
  static SourceModuleCore create(StableAlloc& arena, ModuleCore* inner, SourceOffset size, uint32_t num_lines,
                                 GitHash git_hash);

  SourceModuleCore(SourceModuleCore&& o) noexcept;
  SourceModuleCore& operator=(SourceModuleCore&&) = delete;
  // Destroys the units, then the inner core.
  ~SourceModuleCore();

  ModuleCore* inner;
  std::vector<SourceOffset> probe_offsets;  // a probe's number is its index; only appended
  graph_serde::StableVec<graph_serde::StableBox<CodeUnit>> units;  // unit i is element i
  SourceOffset size;   // text length in bytes
  uint32_t num_lines;
  GitHash git_hash;
  uint32_t flat_index = 0;  // working number of a flattened baseline; never stored
  bool allow_dyn_attrs = false;  // defines a module-level "__getattr__"

  // Moves the probe offsets of `source` into `target` when the target has none and the
  // source has some; otherwise nothing changes. The two must be different modules.
  static void take_probe_offsets(SourceModuleCore& target, SourceModuleCore& source);

  std::string display() const { return inner->display(); }

  // Stored: inner, size, num_lines, git_hash, probe_offsets, units, allow_dyn_attrs; `inner`,
  // `git_hash` and `units` are required. A decoded source module takes its core over; a core
  // that something else already took over fails the decode. (Read by the decoder below.)
  friend constexpr auto graph_serde_describe(std::type_identity<SourceModuleCore>);  // in the .cpp

 private:
  friend struct graph_serde::GraphSerde<SourceModuleCore>;
  SourceModuleCore(StableVec<StableBox<CodeUnit>> units, ModuleCore* inner) : inner(inner), units(std::move(units)) {}
};

}  // namespace vorn::pgraph

namespace vorn::graph_serde {

// The record's own form, with one difference in reading: when the decode fails after the
// units were read, the units are let go rather than destroyed. One of them may be an object
// whose own decode is still under way (a unit reached first through another reference,
// whose body led back to its module); it was never constructed and must not be destroyed
// (the session keeps such objects off limits).
template <>
struct GraphSerde<pgraph::SourceModuleCore> : RecordOutOfLine<pgraph::SourceModuleCore> {
  static constexpr std::string_view type_name = "SourceModuleCore";
  static pgraph::SourceModuleCore deserialize(DeserializeSession& session, Source& source, const LogicalType& stored);

 private:
  static void release(DeserializeSession& session, StableVec<StableBox<pgraph::CodeUnit>>& units);
};
extern template struct RecordOutOfLine<pgraph::SourceModuleCore>;

// The record form, declared in module.cpp.
template <>
struct GraphSerde<pgraph::ModuleCore> : RecordOutOfLine<pgraph::ModuleCore> {
  static constexpr std::string_view type_name = "ModuleCore";
};
extern template struct RecordOutOfLine<pgraph::ModuleCore>;

}  // namespace vorn::graph_serde

template <>
struct fmt::formatter<vorn::pgraph::ModuleCore> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vorn::pgraph::ModuleCore& m, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(m.display(), ctx);
  }
};
template <>
struct fmt::formatter<vorn::pgraph::SourceModuleCore> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vorn::pgraph::SourceModuleCore& m, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(m.display(), ctx);
  }
};
