// Loads modules of a project through a real Python session and dumps, for the names oracle,
// every analysed module's bound names in its module scope and class scopes and its import
// edges to other analysed modules:
//   MOD <dotted name>
//   N <class path or "-"> <name> <binding tag>
//   I <dotted name of the imported module>
// The project root needs a ".vorn/config.yaml". Modules outside it fail to load, except
// "builtins", whose member names come from BUILTINS_FILE (one per line).
//   py_names_dump PROJECT_ROOT BUILTINS_FILE MODULE...
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "env/workspace.h"
#include "live/file_module.h"
#include "lpath/logical_path.h"
#include "py/py_session.h"

using namespace vorn;
namespace fs = std::filesystem;

namespace {

class BuiltinsOnly : public py::PyBinaryLoader {
 public:
  explicit BuiltinsOnly(std::vector<std::string> names) : names_(std::move(names)) {}
  py::LoadResult load_module(py::PySession& s, std::string_view name) override {
    if (name != "builtins") return live::Error::module_load(live::ModuleError::live_import_failed(std::string(name)));
    const lpath::LogicalPath path{lpath::LogicalRootRegistry::get().named_root(), name};
    py::PyModuleRef m = s.create_binary_module({name, s.live->root_env, 0}, path, std::nullopt, std::nullopt);
    pgraph::ScopeCore& table = m.core().symtable;
    for (const std::string& n : names_)
      if (!table.defs.contains(n)) table.defs.insert(&pgraph::SymbolCore::create(s.arena(), n));
    return m;
  }
  std::optional<fs::path> find_module_origin(py::PySession&, std::string_view, const fs::path&) override {
    return std::nullopt;
  }
  void print_stack() override {}

 private:
  std::vector<std::string> names_;
};

// Module and class scopes (classes outside functions), as "-" or the dotted class path.
void dump_scope(const live::Scope& s, const std::string& path, std::string& out) {
  for (const auto& [name, sym] : s.defs)
    fmt::format_to(std::back_inserter(out), "N {} {} {}\n", path.empty() ? "-" : path, name, sym->binding.tag());
  for (const live::Scope* c : s.children) {
    if (c->kind != live::kScopeClass || !c->module_level) continue;
    dump_scope(*c, path.empty() ? std::string(c->name) : path + "." + std::string(c->name), out);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: py_names_dump PROJECT_ROOT BUILTINS_FILE MODULE...\n");
    return 2;
  }
  const fs::path root = fs::canonical(argv[1]);
  std::vector<std::string> builtins;
  {
    std::ifstream in(argv[2]);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) builtins.push_back(line);
  }
  log::set_min_level(log::Level::Error);
  lpath::LogicalRootRegistry::init();
  auto workspace = std::make_unique<env::Workspace>(env::Workspace::create(root, env::CiMeta{}));
  py::PySessionConfig cfg;
  cfg.venv.dir = "/usr";
  cfg.venv.last_import_dirs = {root};
  cfg.venv.bin_exts = {"cpython-311-x86_64-linux-gnu.so", "abi3.so", "so"};
  std::unique_ptr<py::PySession> session =
      py::PySession::create(py::PySessionContext{live::SessionContext{"", {}, nullptr, false, false}, std::move(cfg),
                                                 std::make_shared<BuiltinsOnly>(std::move(builtins)), workspace.get()});
  for (int i = 3; i < argc; ++i) (void)session->get_module_by_name({argv[i], session->live->root_env, 0});

  std::fprintf(stderr, "pending modules %zu, deferred imports %zu + %zu, tarjan %zu\n", session->pending_modules.size(),
               session->deferred_imports.size(), session->deferred_from_imports.size(), session->tarjan_stack.size());
  for (size_t i = 0; i < session->tarjan_stack.size() && i < 8; ++i)
    std::fprintf(stderr, "frame %zu: %s index %u low %u\n", i, std::string(session->tarjan_stack[i].module.name()).c_str(),
                 session->tarjan_stack[i].index, session->tarjan_stack[i].lowlink);
  std::string out;
  for (const auto& m : session->source_modules) {
    fmt::format_to(std::back_inserter(out), "MOD {}\n", m->name());
    dump_scope(m->file->scope, "", out);
    for (const pgraph::ModuleCore* imp : m->core().inner->imported_mods) {
      if (session->get_py_ref(*imp).as_source() != nullptr) fmt::format_to(std::back_inserter(out), "I {}\n", imp->name);
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
