// Loads modules of a project through a real Python session, with directories of installed
// packages after the project on the import path, and dumps for the alias oracle every
// analysed module's names in its module scope and class scopes (classes outside functions):
//   MOD <dotted name>
//   REFUSED (the parser refused the module: nothing was analysed)
//   S <class path or "-"> <name> <binding tag> [T <module> <class path or "-"> <name>]... [M <module>]
// T: an alias link of the program graph (the symbol stands for that one); M: the name is bound
// to a module. Modules outside the project and the site directories fail to load, except
// "builtins", whose member names come from BUILTINS_FILE (one per line).
//   py_alias_dump PROJECT_ROOT BUILTINS_FILE [--site DIR]... MODULE...
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "live/file_module.h"
#include "project_session.h"

using namespace vorn;
namespace fs = std::filesystem;

namespace {

std::string scope_path(const std::string& parent, std::string_view name) {
  return parent.empty() ? std::string(name) : parent + "." + std::string(name);
}

// Where each symbol of a module scope or class scope lives: "<module> <class path or ->".
void index_scope(const live::Scope& s, std::string_view module, const std::string& path,
                 std::unordered_map<const pgraph::SymbolCore*, std::string>& where) {
  for (const auto& [name, sym] : s.defs)
    where.emplace(sym->core, fmt::format("{} {} {}", module, path.empty() ? "-" : path, name));
  for (const live::Scope* c : s.children)
    if (c->kind == live::kScopeClass && c->module_level) index_scope(*c, module, scope_path(path, c->name), where);
}

void dump_scope(const live::Scope& s, const std::string& path,
                const std::unordered_map<const pgraph::SymbolCore*, std::string>& where, std::string& out) {
  for (const auto& [name, sym] : s.defs) {
    fmt::format_to(std::back_inserter(out), "S {} {} {}", path.empty() ? "-" : path, name, sym->binding.tag());
    for (const pgraph::SymbolCore* t : sym->core->alias_targets()) {
      auto it = where.find(t);
      fmt::format_to(std::back_inserter(out), " T {}", it == where.end() ? std::string("? - ?") : it->second);
    }
    if (const auto* m = sym->binding.get<live::SymbolBinding::Module>())
      fmt::format_to(std::back_inserter(out), " M {}", m->module.name());
    out += '\n';
  }
  for (const live::Scope* c : s.children)
    if (c->kind == live::kScopeClass && c->module_level) dump_scope(*c, scope_path(path, c->name), where, out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: py_alias_dump PROJECT_ROOT BUILTINS_FILE [--site DIR]... MODULE...\n");
    return 2;
  }
  const fs::path root = fs::canonical(argv[1]);
  std::vector<std::string> builtins;
  {
    std::ifstream in(argv[2]);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) builtins.push_back(line);
  }
  std::vector<fs::path> sites;
  int i = 3;
  for (; i + 1 < argc && std::string_view(argv[i]) == "--site"; i += 2) sites.push_back(fs::canonical(argv[i + 1]));
  log::set_min_level(log::Level::Error);
  lpath::LogicalRootRegistry::init();
  py_source::testing::ProjectSession ps(root, std::move(builtins), sites);
  py_source::PySession* session = ps.session.get();
  session->preload();
  for (; i < argc; ++i) (void)session->get_module_by_name({argv[i], session->live->root_env, 0});

  std::unordered_map<const pgraph::SymbolCore*, std::string> where;
  for (const auto& m : session->source_modules) index_scope(m->file->scope, m->name(), "", where);
  std::string out;
  for (const auto& m : session->source_modules) {
    fmt::format_to(std::back_inserter(out), "MOD {}\n", m->name());
    if (!session->parser.parse(m->file->source.text()).ok()) fmt::format_to(std::back_inserter(out), "REFUSED\n");
    dump_scope(m->file->scope, "", where, out);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
