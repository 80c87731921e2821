// The live record of one analysed source file: its module scope (first member, so the file
// module is usable as its scope), source, program-graph entry, load state, registry elements
// and the module-level writes the analysis could not attribute.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "live/module_state.h"
#include "live/scope.h"
#include "pgraph/code_unit.h"
#include "pgraph/module.h"
#include "pgraph/source_file.h"

namespace vorn::live {

// One tracked entry of a module's registry (a dict display), by local index.
struct RegistryElement {
  pgraph::CodeUnit* unit;       // the element's own unit
  pgraph::CodeUnit* container;  // the unit holding the registry
  uint32_t key_offset;          // offset of the element's key in the source
};

class FileModule {
 public:
  // Registers the module in the session's graph (and its delta, if any); the module scope's
  // outer link is `builtins`. Starts OnTarjanStack at the session's current analysis depth.
  static std::unique_ptr<FileModule> create(Session& session, pgraph::SourceFile source, pgraph::ModuleCore core,
                                            BinaryModule* builtins);
  FileModule(const FileModule&) = delete;
  FileModule& operator=(const FileModule&) = delete;

  Scope scope;  // first member
  pgraph::SourceFile source;
  Session* session;
  pgraph::SourceModuleCore* core;
  std::vector<std::pair<Symbol*, pgraph::CodeUnit*>> ambiguous_writes;
  std::vector<RegistryElement> registry_elements;
  // Units that call `globals()`: through it the module may bind any name at run time.
  std::vector<pgraph::CodeUnit*> globals_writers;
  ModuleState state = ModuleState::OnTarjanStack;
  bool instrument_flag = true;
  uint32_t analysis_depth = 0;  // the session's depth when the module was created

  std::string_view name() const { return core->inner->name; }
  // "File \"{}\", line {}, col {}".
  std::string format_pos(pgraph::SourceOffset offset) const;
  std::string format_range(pgraph::SourceOffset start, pgraph::SourceOffset end) const {
    return source.format_range(start, end);
  }
  // After the module body ran: `immutable` lists the symbols to mark immutable, none when
  // the body failed. Records every ambiguous write to a symbol that is not immutable.
  void finish_load(std::optional<std::vector<Symbol*>> immutable);
  // A name the module does not bind, as a symbol that the units calling `globals()` assign
  // (bound on first use), so whoever reads it depends on them; none when no unit calls it.
  Symbol* dynamic_global(std::string_view name);
  // The last unit starting at or before `offset`; none (with a warning) before the first.
  pgraph::CodeUnit* unit_at_pos(pgraph::SourceOffset offset) const;

 private:
  FileModule(Session& session, pgraph::SourceFile source, pgraph::SourceModuleCore* core, BinaryModule* builtins);
};

}  // namespace vorn::live
