// What the live session and the graph algorithms ask of the language session that embeds
// the live session. The Python session implements these; the live layer reaches it only
// through them.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "live/errors.h"
#include "live/symbol.h"
#include "lpath/logical_path.h"
#include "pgraph/core_pgraph.h"
#include "pgraph/pgraph.h"
#include "pgraph/source_file.h"

namespace vorn::live {

class Session;

// A module, or why there is none.
using ModuleResult = std::variant<ModuleRef, ModuleError>;

// The modules holding the tests a run selected.
struct TestScope {
  std::vector<ModuleRef> modules;  // in discovery order
  // Files for which single tests were named, relative to the root project's directory.
  std::unordered_set<std::string> selected_files;
  // Test files that failed to load as modules, relative to their root.
  std::unordered_set<std::string> failed_files;
  // Test files that are not Python (doctest text files): absolute paths, never analysed.
  std::vector<std::string> text_files;
};

// The module of a test and the test's class path ("A::B", empty for a module-level test).
struct TestModule {
  ModuleRef module;
  std::string_view class_path;  // interned in the session arena
};
using TestModuleResult = std::variant<TestModule, ModuleError>;

// The graph-loader operations come first (inherited), then these, in this order.
class LangSession : public pgraph::PGraphLoader {
 public:
  // The live session.
  virtual Session& inner() = 0;
  // Loads the modules of the selected tests.
  virtual TestScope load_test_scope() = 0;
  // The module of a pytest test id ("file::[Class::...]name").
  virtual TestModuleResult get_module_by_test(std::string_view test_id) = 0;
  // Resolves modules without analysable source from `baseline` (a stored graph), or from
  // the default loader again when null.
  virtual void use_baseline(const pgraph::CorePGraph* baseline) = 0;
  // Loads the child module `name` of `parent` and binds it into the parent.
  virtual ModuleResult get_child_module(ModuleRef parent, std::string_view name) = 0;
  // Gives `module`, a live module without probes, the probes its text gets when it loads,
  // without running it (so hits recorded on an older text can be placed on the new one).
  // false, leaving it without any, where the session cannot tell: no interpreter here.
  virtual bool place_probes(pgraph::SourceModuleCore& module) {
    (void)module;
    return false;
  }
};

// The source text of project modules.
class SourceLoader {
 public:
  virtual ~SourceLoader() = default;
  // The module's source, or null; the reference stays valid as long as the loader.
  virtual const pgraph::SourceFile* find_source_file(const lpath::LogicalPath& path) = 0;
};

}  // namespace vorn::live
