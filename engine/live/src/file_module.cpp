/*
 * Builds the live record of one source file, ties it to its entry in the program graph, and
 * settles its module-level writes once the body has run. The graph entry is made first, because
 * the record's scope points into that entry's name and symbol table. Ambiguous writes wait in a
 * list until finish_load knows which symbols are immutable; the remaining methods answer lookups
 * by name or by source offset.
 */
#include "live/file_module.h"

#include "base/log.h"
#include "base/utf8.h"
#include "live/session.h"
#include "pgraph/deps_collector.h"

namespace vorn::live {

using pgraph::SourceOffset;

FileModule::FileModule(Session& s, pgraph::SourceFile src, pgraph::SourceModuleCore* c, BinaryModule* builtins)
    : source(std::move(src)), session(&s), core(c), analysis_depth(s.analysis_depth) {
  scope.outer = builtins;
  scope.module = this;
  scope.name = c->inner->name;
  scope.core = &c->inner->symtable;
  scope.module_level = true;
  scope.kind = kScopeModule;
}

std::unique_ptr<FileModule> FileModule::create(Session& session, pgraph::SourceFile source, pgraph::ModuleCore core,
                                               BinaryModule* builtins) {
  StableAlloc& arena = session.arena();
  pgraph::ModuleCore& inner = arena.alloc(std::move(core));
  // `text` refers into `source`, so the size, line count and hash are all taken before `source` is
  // moved into the record below.
  const std::string& text = source.text();
  pgraph::SourceModuleCore* sm = session.pgraph.add_file_module(pgraph::SourceModuleCore::create(
      arena, &inner, SourceOffset(static_cast<uint32_t>(text.size())), source.num_lines(),
      pgraph::GitHash::blob(std::string_view(text))));
  session.add_file_module_ref(*sm);
  return std::unique_ptr<FileModule>(new FileModule(session, std::move(source), sm, builtins));
}

std::string FileModule::format_pos(SourceOffset offset) const {
  const pgraph::LineCol lc = source.get_line_col(offset);
  return fmt::format("File \"{}\", line {}, col {}", utf8_lossy(source.path().native()), lc.line, lc.col);
}

void FileModule::finish_load(std::optional<std::vector<Symbol*>> immutable) {
  // Takes the list out before the outcome is looked at: a failed body drops its pending writes,
  // and a later call can't record them twice.
  std::vector<std::pair<Symbol*, pgraph::CodeUnit*>> writes = std::exchange(ambiguous_writes, {});
  if (!immutable) {
    state = ModuleState::FailedExec;
    return;
  }
  // Marks the whole list first, since the loop below decides by this flag which writes to skip.
  for (Symbol* s : *immutable) s->flags |= kSymImmutable;
  for (auto [symbol, unit] : writes) {
    if ((symbol->flags & kSymImmutable) != 0) continue;
    if (log::enabled(log::Level::Trace)) {
      const pgraph::SourceRange r = unit->range();
      log::trace("live", "Mutable global ambiguous reference: marking symbol {} as assigned by unit {}",
                 symbol->full_name(), format_range(r.start, r.end));
    }
    unit->ensure_collector(session->arena()).add_symbol_write(symbol->core);
  }
  state = ModuleState::FinishedExec;
}

Symbol* FileModule::dynamic_global(std::string_view name) {
  // The emptiness test also guards front() below, which supplies the new symbol's offset.
  if (globals_writers.empty() || scope.defs.contains(name)) return nullptr;
  Symbol& s = scope.bind_sym(*session, false, name, SymbolBinding::value(false), globals_writers.front()->start);
  for (pgraph::CodeUnit* u : globals_writers) u->add_assigned(s.core);
  return &s;
}

pgraph::CodeUnit* FileModule::unit_at_pos(SourceOffset offset) const {
  const auto& units = core->units;
  // Units are ordered by start: the last one starting at or before the offset.
  size_t lo = 0, hi = units.len();
  // Units before `lo` start at or before the offset, units from `hi` on start after it. With
  // starts 0, 40, 90 and offset 50, `lo` and `hi` meet at 2, so the unit at index 1 (start 40) is
  // returned.
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if ((**units.get(mid)).start <= offset) lo = mid + 1;
    else hi = mid;
  }
  if (lo == 0) {
    log::warn("live", "Unit not found: {}", format_pos(offset));
    return nullptr;
  }
  return &**units.get(lo - 1);
}

}  // namespace vorn::live
