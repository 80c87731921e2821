// A Python session over one project directory (its own only import directory), for tools
// and benchmarks that load real trees: modules outside the project fail to load, except
// "builtins", whose member names are given.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "env/workspace.h"
#include "lpath/logical_path.h"
#include "py_source/py_session.h"

namespace vorn::py_source::testing {

class BuiltinsOnly : public PyBinaryLoader {
 public:
  explicit BuiltinsOnly(std::vector<std::string> names) : names_(std::move(names)) {}
  LoadResult load_module(PySession& s, std::string_view name) override {
    if (name != "builtins") return live::Error::module_load(live::ModuleError::live_import_failed(std::string(name)));
    const lpath::LogicalPath path{lpath::LogicalRootRegistry::get().named_root(), name};
    PyModuleRef m = s.create_binary_module({name, s.live->root_env, 0}, path, std::nullopt, std::nullopt);
    pgraph::ScopeCore& table = m.core().symtable;
    for (const std::string& n : names_)
      if (!table.defs.contains(n)) table.defs.insert(&pgraph::SymbolCore::create(s.arena(), n));
    return m;
  }
  std::optional<std::filesystem::path> find_module_origin(PySession&, std::string_view, const std::filesystem::path&) override {
    return std::nullopt;
  }
  void print_stack() override {}

 private:
  std::vector<std::string> names_;
};

// The project root must hold a ".vorn/config.yaml". `site_dirs` follow it on the import path
// (installed packages: `preload` records them).
struct ProjectSession {
  ProjectSession(const std::filesystem::path& root, std::vector<std::string> builtins,
                 const std::vector<std::filesystem::path>& site_dirs = {})
      : workspace(std::make_unique<env::Workspace>(env::Workspace::create(root, env::CiMeta{}))) {
    PySessionConfig cfg;
    cfg.venv.dir = "/usr";
    cfg.venv.last_import_dirs = {root};
    cfg.venv.last_import_dirs.insert(cfg.venv.last_import_dirs.end(), site_dirs.begin(), site_dirs.end());
    cfg.venv.bin_exts = {"cpython-311-x86_64-linux-gnu.so", "abi3.so", "so"};
    session = PySession::create(PySessionContext{live::SessionContext{"", {}, nullptr, false, false}, std::move(cfg),
                                                 std::make_shared<BuiltinsOnly>(std::move(builtins)), workspace.get()});
  }
  std::unique_ptr<env::Workspace> workspace;
  std::unique_ptr<PySession> session;
};

}  // namespace vorn::py_source::testing
