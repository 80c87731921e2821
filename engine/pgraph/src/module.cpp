/*
 * Builds, stores, reads and tears down module records, and derives names and paths from them. A
 * source module owns its units and its core: create and the reader hand the core over as a plain
 * pointer, a move empties the old holder, and the destructor ends the units before the core. The
 * hand-written reader gives decoded units and core back to the session if a later field fails. The
 * package name and path both depend on whether the file is named __init__.py.
 */
#include "pgraph/module.h"

#include <atomic>
#include <random>

#include "base/error.h"
#include "base/siphash.h"
#include "base/utf8.h"
#include "pgraph/coverage_span.h"
#include "graph_serde/core/record_out_of_line.h"

namespace vorn::pgraph {

// The stored forms (record.h: RecordOutOfLine); defined ahead of every use in this file.
constexpr auto graph_serde_describe(std::type_identity<ModuleCore>) {
  using namespace graph_serde;
  return record("ModuleCore", field<&ModuleCore::name>("name"), field<&ModuleCore::root>("root"),
                field<&ModuleCore::env>("env"), field<&ModuleCore::rel_path>("rel_path"),
                field<&ModuleCore::hash>("hash"), field<&ModuleCore::flags>("flags"),
                field<&ModuleCore::symtable>("symtable"), field<&ModuleCore::load_time>("load_time"),
                field<&ModuleCore::imported_mods>("imported_mods"))
      .with_make([](std::string_view name, lpath::LogicalRootRef root, ModuleEnv* env, std::filesystem::path rel_path,
                    ModuleHash hash, uint8_t flags, ScopeCore symtable, std::chrono::nanoseconds load_time,
                    ModuleSet imported) {
        ModuleCore m(name, root, env, std::move(rel_path), hash, flags, std::move(symtable));
        m.load_time = load_time;
        m.imported_mods = std::move(imported);
        return m;
      });
}

constexpr auto graph_serde_describe(std::type_identity<SourceModuleCore>) {
  using namespace graph_serde;
  // The position of a field here is its case number in GraphSerde<SourceModuleCore>::deserialize:
  // inner is 0, units is 5. Reordering or inserting a field means renumbering that switch.
  return record("SourceModuleCore", field<&SourceModuleCore::inner, OwnedRef<ModuleCore>>("inner"),
                field<&SourceModuleCore::size>("size"), field<&SourceModuleCore::num_lines>("num_lines"),
                field<&SourceModuleCore::git_hash>("git_hash"),
                field<&SourceModuleCore::probe_offsets>("probe_offsets"), field<&SourceModuleCore::units>("units"),
                field<&SourceModuleCore::allow_dyn_attrs>("allow_dyn_attrs"));
}

}  // namespace vorn::pgraph

namespace vorn::pgraph {

namespace {

// Keys for RandomAddrHash: one random base per process, stepped for every table.
uint64_t next_table_key() {
  static const uint64_t base = [] {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
  }();
  static std::atomic<uint64_t> counter{0};
  // The atomic add gives concurrent callers different steps, and unsigned wraparound is well
  // defined. Relaxed order is enough, since no other data is published through the counter.
  return base + counter.fetch_add(0x9E3779B97F4A7C15ULL, std::memory_order_relaxed);
}

// Only the last component counts: pkg/__init__.py is a package file, pkg/a.py is not, and an empty
// path gives false.
bool is_package_file(std::string_view rel_path) {
  std::string_view last;
  lpath::for_each_component(rel_path, [&](std::string_view run) { last = run; });
  return last == "__init__.py";
}

}  // namespace

// Each default-constructed hasher draws its own two keys, so the same pointer hashes differently
// from table to table; a hash value must not be carried from one to another.
RandomAddrHash::RandomAddrHash() : k0(next_table_key()), k1(next_table_key()) {}

size_t RandomAddrHash::operator()(const void* p) const noexcept {
  SipHasher13 h(SipKey{k0, k1});
  h.write_u64_le(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)));
  return static_cast<size_t>(h.finish());
}

// Returns a copy whose name is interned in the arena. Environment and flags carry over, and an
// empty name adds kModNoImportName.
ModuleInit ModuleInit::with_alloc(const ModuleInit& init, StableAlloc& arena) {
  ModuleInit out{arena.intern_str(init.name), init.env, init.flags};
  if (out.name.empty()) out.flags |= kModNoImportName;
  return out;
}

ModuleCore ModuleCore::create(StableAlloc& arena, const ModuleInit& init, lpath::LogicalPathBuf path,
                              ModuleHash hash) {
  return ModuleCore(arena.intern_str(init.name), path.root, init.env, std::move(path.rel_path), hash, init.flags,
                    ScopeCore(arena));
}

std::string_view ModuleCore::leaf_name() const {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

// The name a.b gives a.b when its file is __init__.py, and a when it is a plain module. A plain
// top-level module has no dot to cut at and returns its own name.
std::string_view ModuleCore::package_name() const {
  if (is_package_file(rel_path.native())) return name;
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

// A file other than __init__.py returns its own path, not its directory. Otherwise the last
// component is cut: pkg/sub/__init__.py gives pkg/sub, /__init__.py keeps the slash, and a bare
// __init__.py gives an empty path. The result is a view into rel_path.
lpath::LogicalPath ModuleCore::package_path() const {
  std::string_view p = rel_path.native();
  if (!is_package_file(p)) return {root, p};
  // The parent directory: everything before the last component (paths compare by
  // components, so leftover separators do not matter).
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return {root, std::string_view{}};
  return {root, slash == 0 ? p.substr(0, 1) : p.substr(0, slash)};
}

std::string ModuleCore::display() const { return fmt::format("{}:{}", name, utf8_lossy(rel_path.native())); }

SourceModuleCore SourceModuleCore::create(StableAlloc& arena, ModuleCore* inner, SourceOffset size,
                                          uint32_t num_lines, GitHash git_hash) {
  SourceModuleCore m(StableVec<StableBox<CodeUnit>>(arena), inner);
  m.size = size;
  m.num_lines = num_lines;
  m.git_hash = git_hash;
  return m;
}

// The old module's core pointer becomes null, so its destructor skips the core that now belongs
// here.
SourceModuleCore::SourceModuleCore(SourceModuleCore&& o) noexcept
    : inner(std::exchange(o.inner, nullptr)),
      probe_offsets(std::move(o.probe_offsets)),
      units(std::move(o.units)),
      size(o.size),
      num_lines(o.num_lines),
      git_hash(o.git_hash),
      flat_index(o.flat_index),
      allow_dyn_attrs(o.allow_dyn_attrs) {}

SourceModuleCore::~SourceModuleCore() {
  // Units refer to this module; they go first, the core last.
  {
    graph_serde::StableVec<graph_serde::StableBox<CodeUnit>> dropped = std::move(units);
  }
  // An explicit destructor call: it ends the core's life but does not free the memory the core
  // itself sits in.
  if (inner != nullptr) inner->~ModuleCore();
}

void SourceModuleCore::take_probe_offsets(SourceModuleCore& target, SourceModuleCore& source) {
  check(&target != &source, "take_probe_offsets needs two different modules");
  // Offsets move only into an empty target from a source that has some, so existing ones are not
  // overwritten.
  if (!target.probe_offsets.empty() || source.probe_offsets.empty()) return;
  target.probe_offsets = std::move(source.probe_offsets);
  source.probe_offsets.clear();
}

}  // namespace vorn::pgraph

namespace vorn::graph_serde {

using pgraph::CodeUnit;
using pgraph::GitHash;
using pgraph::ModuleCore;
using pgraph::SourceModuleCore;
using pgraph::SourceOffset;

SourceModuleCore GraphSerde<SourceModuleCore>::deserialize(DeserializeSession& session, Source& source,
                                                          const LogicalType& stored) {
  if (stored.kind != Kind::Struct) [[unlikely]] {
    if (auto w = decode_wrapped<SourceModuleCore>(session, source, stored)) return std::move(*w);
    detail::fail_not_struct(stored, type_name);
  }
  DeserializeSession::DepthGuard guard(session);
  // The optionals mark the required fields, so a missing one can be told from one that was read.
  // The plain variables keep their initial values when their field is absent.
  std::optional<ModuleCore*> inner;
  SourceOffset size;
  uint32_t num_lines = 0;
  std::optional<GitHash> git_hash;
  std::vector<SourceOffset> probe_offsets;
  std::optional<StableVec<StableBox<CodeUnit>>> units;
  bool allow_dyn_attrs = false;
  try {
    for (const Field& f : stored.fields) {
      const LogicalType& t = *f.type;
      // A stored field without a counterpart here takes the default case, which still consumes its
      // value so that the next field is read from the right place.
      switch (f.target_index.value_or(UINT32_MAX)) {
        case 0: inner = graph_serde::OwnedRef<ModuleCore>::deserialize(session, source, t); break;
        case 1: size = GraphSerde<SourceOffset>::deserialize(session, source, t); break;
        case 2: num_lines = GraphSerde<uint32_t>::deserialize(session, source, t); break;
        case 3: git_hash = GraphSerde<GitHash>::deserialize(session, source, t); break;
        case 4: probe_offsets = GraphSerde<std::vector<SourceOffset>>::deserialize(session, source, t); break;
        case 5:
          if (units) release(session, *units);  // a repeated field: the later value wins
          units = GraphSerde<StableVec<StableBox<CodeUnit>>>::deserialize(session, source, t);
          break;
        case 6: allow_dyn_attrs = GraphSerde<bool>::deserialize(session, source, t); break;
        default: t.skip_decode(session, source); break;
      }
    }
    // Required fields, in field order.
    if (!inner) detail::fail_field_absent("inner");
    if (!git_hash) detail::fail_field_absent("git_hash");
    if (!units) detail::fail_field_absent("units");
  } catch (...) {
    // Also reached when a required field is absent. The core is a bare pointer that unwinding
    // would not handle, so it and the units are given back to the session before the error goes
    // on.
    if (units) release(session, *units);
    if (inner) session.disown(*inner);
    throw;
  }
  // From here the module owns the units and the core; what follows only assigns values already
  // read.
  SourceModuleCore m(std::move(*units), *inner);
  m.size = size;
  m.num_lines = num_lines;
  m.git_hash = *git_hash;
  m.probe_offsets = std::move(probe_offsets);
  m.allow_dyn_attrs = allow_dyn_attrs;
  return m;
}

// Serves both a repeated units field and a failed read.
void GraphSerde<SourceModuleCore>::release(DeserializeSession& session, StableVec<StableBox<CodeUnit>>& units) {
  for (StableBox<CodeUnit>& box : units) detail::let_go(session, box);
}

}  // namespace vorn::graph_serde

namespace vorn::graph_serde {
template struct RecordOutOfLine<pgraph::ModuleCore>;
// Reading a source module is its own (above).
template const LogicalType* RecordOutOfLine<pgraph::SourceModuleCore>::build_type(Schema&);
template void RecordOutOfLine<pgraph::SourceModuleCore>::serialize(const pgraph::SourceModuleCore&, SerializeSession&,
                                                                   serialize::Sink&);
template std::optional<pgraph::SourceModuleCore> RecordOutOfLine<pgraph::SourceModuleCore>::try_default();
}  // namespace vorn::graph_serde
