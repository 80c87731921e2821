/*
 * Serves modules from a stored baseline graph. The constructor indexes the graph's binary modules
 * by name, and load_module turns a stored entry into a module of the running session, then adds
 * the stored symbols to its table. find_module_origin answers from the same index and creates
 * nothing. The index holds plain pointers into the baseline graph, so that graph must outlive the
 * loader.
 */
#include <fmt/format.h>

#include "base/log.h"
#include "lpath/path_key.h"
#include "py_source/py_session.h"

namespace vorn::py_source {

namespace {
constexpr std::string_view kBaselineLoaderLog = "py::baseline";
}

BaselineLoader::BaselineLoader(const pgraph::CorePGraph& baseline) {
  for (size_t i = 0; i < baseline.bin_modules.len(); ++i) {
    const pgraph::ModuleCore& m = **baseline.bin_modules.get(i);
    by_name_.insert_or_assign(m.name, &m);  // a later module of the same name replaces the earlier one
  }
}

LoadResult BaselineLoader::load_module(PySession& session, std::string_view name) {
  auto it = by_name_.find(name);
  if (it == by_name_.end())
    return live::Error::module_load(live::ModuleError::not_found("load_live", std::string(name)));
  const pgraph::ModuleCore& stored = *it->second;
  const lpath::LogicalPath stored_path = stored.logical_path();

  PyModuleRef result{static_cast<PySourceModule*>(nullptr)};
  if (std::optional<PyModuleRef> m = session.find_module(name)) {
    const pgraph::ModuleCore& c = m->core();
    // A path conflict changes only the log level and text: the session's own module is used in
    // both cases, and it gains the baseline's symbols below.
    if (c.root == stored.root && lpath::path_components_equal(c.rel_path.native(), stored.rel_path.native()))
      log::trace(kBaselineLoaderLog, "Loading existing baseline module: {}: {}", name, stored_path.display());
    else
      log::warn(kBaselineLoaderLog, "Loading existing module from baseline with conflicting paths, {}: current={} baseline={}", name,
                c.logical_path().display(), stored_path.display());
    result = *m;
  } else {
    log::trace(kBaselineLoaderLog, "Loading new baseline module: {}: {}", name, stored_path.display());
    const pgraph::ModuleInit init{name, session.live->root_env,
                                  static_cast<uint8_t>(name.empty() ? pgraph::kModNoImportName : 0)};
    result = session.create_binary_module(init, stored_path, stored.hash, std::nullopt);
  }

  pgraph::ScopeCore& table = result.core().symtable;
  for (pgraph::SymbolCore* sym : stored.symtable.defs) {
    // A symbol the module already has keeps its own flags, so loading the same name twice adds
    // nothing the second time.
    if (table.defs.contains(sym->name)) continue;
    // Only name and flags are taken over. The flags include the `__all__` mark that a star import
    // looks for.
    pgraph::SymbolCore& copy = pgraph::SymbolCore::create(session.arena(), sym->name);
    copy.flags = sym->flags;
    table.defs.insert(&copy);
  }
  return result;
}

std::optional<std::filesystem::path> BaselineLoader::find_module_origin(PySession& session, std::string_view name,
                                                                        const std::filesystem::path&) {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::nullopt;
  return session.workspace().try_abs_path(it->second->logical_path());
}

}  // namespace vorn::py_source
