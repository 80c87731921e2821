/*
 * Implements a unit's life from creation or decoding to use: its content hash, its text range, its
 * static dependencies and its collector. A unit stores only its start; the end comes from its
 * neighbour in the module's list, so `ordinal` must equal the unit's index there. The hash is
 * built in steps, finalize first and then hash_extra for further data, because a nonzero hash
 * makes finalize ignore its text.
 */
#include "pgraph/code_unit.h"

#include <algorithm>

#include "base/error.h"
#include "base/fmt_util.h"
#include "base/siphash.h"
#include "base/utf8.h"
#include "pgraph/deps_collector.h"
#include "pgraph/module.h"
#include "graph_serde/core/record_out_of_line.h"

namespace vorn::pgraph {

// The stored form (record.h: RecordOutOfLine); defined ahead of every use in this file.
constexpr auto graph_serde_describe(std::type_identity<CodeUnit>) {
  using namespace graph_serde;
  using Refs = std::vector<CodeUnit*>;
  // The order of the fields here is the order of the parameters of the function given to
  // with_make; a new field has to be added to both at the same position.
  return record("CodeUnit", field<&CodeUnit::module>("module"), field<&CodeUnit::ordinal>("ordinal"),
                field<&CodeUnit::hash>("hash"), field<&CodeUnit::start>("start"),
                field<&CodeUnit::start_line>("start_line"), field<&CodeUnit::flags>("flags"),
                field<&CodeUnit::parent_class>("parent_class"), field<&CodeUnit::uses>("uses"),
                field<&CodeUnit::uncalled_refs>("uncalled_refs"), field<&CodeUnit::assigns>("assigns"),
                field<&CodeUnit::collector>("collector"), field<&CodeUnit::static_deps>("static_deps"),
                field<&CodeUnit::child_units>("child_units"), field<&CodeUnit::attr_names>("attr_names"),
                field<&CodeUnit::line_reads>("line_reads"))
      .with_make([](SourceModuleCore* module, uint32_t ordinal, u128 hash, SourceOffset start, uint32_t start_line,
                    uint8_t flags, std::optional<CodeUnit*> parent_class, SymbolsByAddress uses,
                    SymbolsByAddress uncalled_refs, SymbolsByAddress assigns,
                    std::optional<StableBox<DepsCollector>> collector, Refs static_deps, Refs child_units,
                    std::vector<uint64_t> attr_names, std::vector<SymbolCore*> line_reads) {
        CodeUnit u(module, ordinal, start, start_line, flags, std::move(uses), std::move(uncalled_refs),
                   std::move(assigns));
        // The constructor leaves these members at their defaults, so each is filled in here.
        // `flat_index` has no field and stays 0.
        u.hash = hash;
        u.parent_class = parent_class;
        u.collector = std::move(collector);
        u.static_deps = std::move(static_deps);
        u.child_units = std::move(child_units);
        u.attr_names = std::move(attr_names);
        u.line_reads = std::move(line_reads);
        return u;
      });
}

}  // namespace vorn::pgraph

namespace vorn::pgraph {

CodeUnit::CodeUnit(StableAlloc& arena, SourceModuleCore* module, SourceOffset start, uint32_t start_line,
                   uint32_t ordinal, uint8_t flags)
    : module(module),
      ordinal(ordinal),
      start(start),
      start_line(start_line),
      flags(flags),
      uses(arena),
      uncalled_refs(arena),
      assigns(arena) {}

CodeUnit CodeUnit::create(StableAlloc& arena, SourceModuleCore* module, SourceOffset start, uint32_t start_line,
                          uint32_t ordinal, uint8_t flags) {
  return CodeUnit(arena, module, start, start_line, ordinal, flags);
}

// A move does not update pointers to the old address, such as those in other units' `static_deps`,
// `child_units` and `parent_class`, so move a unit only before anything refers to it.
CodeUnit::CodeUnit(CodeUnit&&) noexcept = default;
CodeUnit::~CodeUnit() = default;

u128 CodeUnit::finalize(std::span<const uint8_t> text) {
  // Zero means "not computed", so a second call returns the first hash even for different text.
  // After a hash_extra on a fresh unit the text would be skipped as well.
  if (hash == 0) hash = siphash24_128(text);
  return hash;
}

// Each call chains onto the previous hash, so repeating a call changes the result, and so does
// swapping two calls or splitting their data differently.
u128 CodeUnit::hash_extra(std::span<const uint8_t> data) {
  SipHasher24_128 h;
  h.write_u128_le(hash);
  h.write(data);
  hash = h.finish128();
  return hash;
}

// With starts 0, 10, 20, 30 and module size 40, unit 1 ends at 20 and unit 3 at 40. While a module
// is still being filled, the unit appended last reaches to the module's size. The sum is done in
// size_t so that the largest ordinal does not wrap to 0.
SourceOffset CodeUnit::end() const {
  const size_t next = size_t{ordinal} + 1;
  if (next == module->units.len()) return module->size;
  const graph_serde::StableBox<CodeUnit>* u = module->units.get(next);
  check(u != nullptr, "index in bounds");
  return (*u)->start;
}

SourceRange CodeUnit::range() const {
  const SourceOffset e = end();
  // Equal offsets pass and give an empty range.
  if (e < start) [[unlikely]]
    fatal(fmt::format("Invalid range in {}: {}:{}", utf8_lossy(module->inner->rel_path.native()), debug(start),
                      debug(e)));
  return {start, e};
}

void CodeUnit::add_static_dep(CodeUnit* unit) {
  // Compares addresses with a linear search, so the cost of an addition grows with the list.
  if (std::find(static_deps.begin(), static_deps.end(), unit) == static_deps.end()) static_deps.push_back(unit);
}

DepsCollector& CodeUnit::ensure_collector(StableAlloc& arena) {
  if (!collector) {
    // The formatted string dies at the end of this statement while the collector is built from a
    // view, so the text is interned in the arena first.
    std::string_view label = arena.intern_str(fmt::format("{}[{}]", module->inner->name, ordinal));
    collector.emplace(graph_serde::StableBox<DepsCollector>::create(arena, DepsCollector(label)));
  }
  return **collector;
}

// Differs from the collector's label: unit 2 of module "m" is "m.unit[2]" here and "m[2]" there.
std::string CodeUnit::display() const { return fmt::format("{}.unit[{}]", module->inner->name, ordinal); }

}  // namespace vorn::pgraph

namespace vorn::graph_serde {
// Matches the extern template declaration in the header, which keeps other files from
// instantiating this themselves. It must come after the field description above.
template struct RecordOutOfLine<pgraph::CodeUnit>;
}  // namespace vorn::graph_serde
