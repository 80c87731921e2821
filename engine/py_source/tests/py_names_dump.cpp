// Loads modules of a project through a real Python session and dumps, for the names oracle,
// every analysed module's bound names in its module scope and class scopes and its import
// edges to other analysed modules:
//   MOD <dotted name>
//   N <class path or "-"> <name> <binding tag>
//   I <dotted name of the imported module>
//   REFUSED (the parser refused the module: nothing was analysed)
// The project root needs a ".vorn/config.yaml". Modules outside it fail to load, except
// "builtins", whose member names come from BUILTINS_FILE (one per line).
//   py_names_dump PROJECT_ROOT BUILTINS_FILE MODULE...
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "live/file_module.h"
#include "project_session.h"

using namespace vorn;
namespace fs = std::filesystem;

namespace {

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
  py_source::testing::ProjectSession ps(root, std::move(builtins));
  py_source::PySession* session = ps.session.get();
  for (int i = 3; i < argc; ++i) (void)session->get_module_by_name({argv[i], session->live->root_env, 0});

  std::string out;
  for (const auto& m : session->source_modules) {
    fmt::format_to(std::back_inserter(out), "MOD {}\n", m->name());
    // A module the parser refuses is not analysed: say so rather than list nothing.
    if (!session->parser.parse(m->file->source.text()).ok()) fmt::format_to(std::back_inserter(out), "REFUSED\n");
    dump_scope(m->file->scope, "", out);
    for (const pgraph::ModuleCore* imp : m->core().inner->imported_mods) {
      if (session->get_py_ref(*imp).as_source() != nullptr) fmt::format_to(std::back_inserter(out), "I {}\n", imp->name);
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
