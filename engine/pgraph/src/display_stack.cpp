/*
 * Renders the walker's explanation stack as text by visiting its entries from the back and
 * appending to one string. The entries stay borrowed for the whole call, and each is printed
 * according to its variant type, with a verb chosen by the entry above it. Code units take a
 * further step: the map tells whether their module has a current counterpart, which decides
 * between a source range and a deleted unit's ordinal.
 */
#include "pgraph/display_stack.h"

#include <iterator>
#include <type_traits>
#include <variant>

#include "pgraph/pgraph_map.h"
#include "pgraph/pgraph_walker.h"

namespace vorn::pgraph {

namespace {

// The kind word of a unit and the verb that replaces the one its newer entry chose.
struct UnitWords {
  std::string_view kind;
  std::string_view verb;
};

// Flags are tested in a fixed order, so a unit carrying several takes the first match, and one
// with none of them is global. A class or registry member swaps a non-empty verb for its own: both
// "calling " and "assigned by " become "constructing " for a class. An empty verb stays empty.
UnitWords unit_words(const CodeUnit& unit, std::string_view verb) {
  const bool has_verb = !verb.empty();
  if ((unit.flags & kUnitFunction) != 0) return {"function", verb};
  if ((unit.flags & kUnitClass) != 0) return {"class", has_verb ? "constructing " : ""};
  if ((unit.flags & kUnitRegistryItem) != 0) return {"registry-member", has_verb ? "using " : ""};
  if ((unit.flags & kUnitRegistry) != 0) return {"registry", verb};
  return {"global", verb};
}

}  // namespace

std::string DisplayStack::to_string() const {
  const ExplainStack::Borrow borrow(walker_.stack);
  const std::vector<ExplainEntry>& entries = borrow.entries();
  std::string out;
  auto line = std::back_inserter(out);
  for (size_t i = entries.size(); i-- > 0;) {
    // The newer entry (the one above) chooses this entry's verb: whoever the chain reached
    // next was assigned by, or called, this one.
    std::string_view verb;
    // The newest entry has nothing above it and keeps an empty verb. With two entries, i is first
    // 1 and 2 < 2 fails; then i is 0 and 1 < 2 picks a verb.
    if (i + 1 < entries.size()) {
      verb = std::holds_alternative<ExplainSymbol>(entries[i + 1]) ? "assigned by " : "calling ";
    }
    const bool oldest = i == 0;
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, ExplainSpan>) {
            fmt::format_to(line, "  {}{} span {}\n", verb, e.span->typ, e.span->name);
          } else if constexpr (std::is_same_v<E, ExplainSymbol>) {
            fmt::format_to(line, "  using symbol {}\n", e.symbol->name);
          } else if constexpr (std::is_same_v<E, ExplainDeletedModule>) {
            fmt::format_to(line, "  deleted module {}: {}\n", e.module->inner->name, e.module->inner->logical_path());
          } else if constexpr (std::is_same_v<E, ExplainBinaryModule>) {
            fmt::format_to(line, "  modified binary module {}\n", e.module->display());
          } else if constexpr (std::is_same_v<E, ExplainStartedProcess>) {
            fmt::format_to(line, "  started a Python process the engine did not follow: {} span {}\n", e.span->typ,
                           e.span->name);
          } else {
            const CodeUnit& unit = *e.unit;
            const UnitWords words = unit_words(unit, verb);
            // Null means no current module matches the baseline one, so there are no sources to
            // give a range in; the module name and ordinal identify the unit instead.
            if (const SourceModuleCore* current = map_.mapped_module(*unit.module)) {
              // The baseline unit was relocated onto the current sources by the diff.
              const SourceRange r = unit.range();
              fmt::format_to(line, "  {}{}{} code unit: {}\n", words.verb, oldest ? "modified " : "", words.kind,
                             map_.loader.format_range(*current, r.start, r.end));
            } else {
              fmt::format_to(line, "  {}deleted code unit: {}[{}]\n", words.verb, unit.module->inner->name,
                             unit.ordinal);
            }
          }
        },
        entries[i]);
  }
  return out;
}

}  // namespace vorn::pgraph
