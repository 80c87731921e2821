// Code units: consecutive pieces of a source module's text (module body, class body,
// function, registry item), each with a content hash that ignores formatting, kind flags,
// the symbols it uses and assigns, its static dependencies and child units, and a lazily
// created dependency collector.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/u128.h"
#include "graph_serde/core/serde.h"
#include "graph_serde/mem/stable_alloc.h"
#include "pgraph/deps_collector.h"
#include "pgraph/scope.h"
#include "pgraph/serde_codecs.h"
#include "pgraph/source_file.h"

namespace vorn::pgraph {

using graph_serde::StableBox;
struct SourceModuleCore;

// Unit kind flags.
inline constexpr uint8_t kUnitFunction = 0x01;
inline constexpr uint8_t kUnitClass = 0x02;
inline constexpr uint8_t kUnitHasRegistry = 0x04;
inline constexpr uint8_t kUnitRegistryItem = 0x08;
inline constexpr uint8_t kUnitRegistry = 0x10;
inline constexpr uint8_t kUnitFromImport = 0x20;
inline constexpr uint8_t kUnitMethod = 0x40;       // in a class body, not a constructor, not static/class method
inline constexpr uint8_t kUnitConstructor = 0x80;  // "__init__" or "__new__"

// The key under which a unit records an attribute name its code names (`x.name`,
// `getattr(x, "name")`): FNV-1a, stored, so it must never change. Two names sharing a key
// only widen a selection.
constexpr uint64_t attr_name_key(std::string_view name) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (char c : name) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001b3ull;
  return h;
}
// Recorded by code that may read any attribute (`vars(x)`, `x.__dict__`, `getattr(x, name)`).
inline constexpr uint64_t kAnyAttrKey = attr_name_key("__dict__");

class CodeUnit {
 public:
  // A unit with hash 0, no parent class, empty symbol sets on `arena`, no collector and no
  // dependencies. The caller appends it to the module's units at index `ordinal`.
  static CodeUnit create(StableAlloc& arena, SourceModuleCore* module, SourceOffset start, uint32_t start_line,
                         uint32_t ordinal, uint8_t flags);

  CodeUnit(CodeUnit&&) noexcept;
  CodeUnit& operator=(CodeUnit&&) = delete;
  ~CodeUnit();

  SourceModuleCore* module;
  uint32_t ordinal;
  u128 hash = 0;  // 0: not computed yet
  SourceOffset start;
  uint32_t start_line;
  uint8_t flags;
  std::optional<CodeUnit*> parent_class;  // for a method: the class body's unit
  SymbolsByAddress uses;
  SymbolsByAddress uncalled_refs;  // referred to without being called
  SymbolsByAddress assigns;
  std::optional<graph_serde::StableBox<DepsCollector>> collector;  // set once
  std::vector<CodeUnit*> static_deps;  // each once, in order of first addition
  std::vector<CodeUnit*> child_units;
  std::vector<uint64_t> attr_names;  // attr_name_key of each attribute name named, sorted, once each
  // Of `uses`, the module-level values this function reads only where a probe records the read
  // in the running span (a value read on a line of a branch is read by the tests taking it);
  // each once.
  std::vector<SymbolCore*> line_reads;
  uint32_t flat_index = 0;  // working number of a flattened baseline; never stored

  // Sets the hash to SipHash-2-4-128 of `text` unless it is already set; returns the hash.
  u128 finalize(std::span<const uint8_t> text);
  u128 finalize(std::string_view text) { return finalize(as_bytes(text)); }
  // hash = SipHash-2-4-128(16 LE bytes of the current hash ++ data); returns it.
  u128 hash_extra(std::span<const uint8_t> data);
  u128 hash_extra(std::string_view data) { return hash_extra(as_bytes(data)); }

  // Exclusive end: the next unit's start, or the module's size for the last unit.
  SourceOffset end() const;
  // [start, end); an end below the start is fatal ("Invalid range in ...").
  SourceRange range() const;

  void add_assigned(SymbolCore* symbol) { assigns.insert(symbol); }
  void add_static_dep(CodeUnit* unit);

  // The unit's collector, created empty in `arena` on first use with the label
  // "<module name>[<ordinal>]".
  DepsCollector& ensure_collector(StableAlloc& arena);

  // "<module name>.unit[<ordinal>]".
  std::string display() const;

  // Stored in the order of the members above; `module`, `uses`, `uncalled_refs` and
  // `assigns` are required (a graph stored before `attr_names` or `line_reads` existed decodes
  // none). `flat_index` is not stored (a decoded unit has 0).
  friend constexpr auto graph_serde_describe(std::type_identity<CodeUnit>);  // in the .cpp

 private:
  CodeUnit(StableAlloc& arena, SourceModuleCore* module, SourceOffset start, uint32_t start_line, uint32_t ordinal,
           uint8_t flags);
  CodeUnit(SourceModuleCore* module, uint32_t ordinal, SourceOffset start, uint32_t start_line, uint8_t flags,
           SymbolsByAddress uses, SymbolsByAddress uncalled_refs, SymbolsByAddress assigns)
      : module(module),
        ordinal(ordinal),
        start(start),
        start_line(start_line),
        flags(flags),
        uses(std::move(uses)),
        uncalled_refs(std::move(uncalled_refs)),
        assigns(std::move(assigns)) {}
  static std::span<const uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }
};

}  // namespace vorn::pgraph

namespace vorn::graph_serde {

// The record form, declared in code_unit.cpp.
template <>
struct GraphSerde<pgraph::CodeUnit> : RecordOutOfLine<pgraph::CodeUnit> {
  static constexpr std::string_view type_name = "CodeUnit";
};
extern template struct RecordOutOfLine<pgraph::CodeUnit>;

}  // namespace vorn::graph_serde

template <>
struct fmt::formatter<vorn::pgraph::CodeUnit> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vorn::pgraph::CodeUnit& u, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(u.display(), ctx);
  }
};
