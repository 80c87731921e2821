// Module resolution by path, by dotted name and by import spec (a name with an origin file).
#include "py_source/py_session.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "py_source/module_names.h"
#include "py_source/session_paths.h"

namespace vorn::py_source {

using namespace session_detail;

// ---- resolution ------------------------------------------------------------------------------

namespace {
uint32_t dots(std::string_view name) { return static_cast<uint32_t>(std::count(name.begin(), name.end(), '.')); }
}  // namespace

// The first module entered under a name keeps it, since try_emplace leaves an existing entry
// alone. max_known_dots_ must grow with the table ("a.b.c" counts 2), because get_module_by_name
// skips prefixes with more dots than that.
void PySession::enter_name(std::string_view interned, PyModuleRef m) {
  if (modules_by_name.try_emplace(interned, m).second) max_known_dots_ = std::max(max_known_dots_, dots(interned));
}

// Stores the error under the name, so that a repeated lookup ends at the cache without touching
// the disk. The dot count is raised here too; otherwise the prefix scan could skip the failed name
// and resolve its components again.
ModuleResult PySession::cache_failure(std::string name, ModuleError e) {
  max_known_dots_ = std::max(max_known_dots_, dots(name));
  result_cache.insert_or_assign(std::move(name), e);
  return e;
}

// An origin that exists on disk decides the module, and the name then serves as a hint. An origin
// that cannot be made absolute or does not exist is ignored, and the name is looked up instead.
ModuleResult PySession::get_module_by_spec(const std::optional<fs::path>& origin, const ModuleInit& init) {
  if (origin) {
    std::error_code ec;
    const fs::path abs = fs::absolute(*origin, ec);
    struct stat st;
    if (!ec && ::stat(abs.c_str(), &st) == 0) return get_module_by_path(workspace_->resolve_path(abs.native()), init);
  }
  return get_module_by_name(init);
}

// Anything that is not a regular file, such as a namespace directory, becomes a binary module.
// extra_flags reaches source modules alone, so a kModLeaf passed here marks a plain .py file.
ModuleResult PySession::create_found(const fs::path& abs, const ModuleInit& init, uint8_t extra_flags,
                                     std::optional<PyModuleRef> parent) {
  const LogicalPath lp = workspace_->resolve_path(abs.native());
  if (is_file(abs)) return create_source_module(with_flags(init, extra_flags), lp, abs, parent);
  return create_binary_module(init, lp, std::nullopt, parent);
}

// Tries the full name in both tables, then finds the nearest known ancestor and descends from it
// one component at a time through get_child_module. When no ancestor is known, the top-level
// component is searched for first. The first failure on the way down ends the lookup.
ModuleResult PySession::get_module_by_name(const ModuleInit& init_in) {
  const std::string_view full = init_in.name;
  if (!is_lookup_name(full)) return ModuleError::not_found("get_module_by_name", std::string(full));
  if (auto m = find_module(full)) return *m;
  if (auto it = result_cache.find(std::string(full)); it != result_cache.end()) return it->second;

  // The deepest prefix already known; the components below it are resolved one by one.
  std::vector<std::string_view> prefixes;  // full name first
  for (std::string_view p = full;;) {
    prefixes.push_back(p);
    const size_t dot = p.rfind('.');
    if (dot == std::string_view::npos) break;
    p = p.substr(0, dot);
  }
  std::optional<PyModuleRef> cur;
  size_t k = prefixes.size();  // prefixes[k..] are resolved
  // prefixes[j] has size - 1 - j dots; no table holds a name with more than the most seen.
  const size_t first = std::max<size_t>(1, prefixes.size() - 1 - std::min<size_t>(max_known_dots_, prefixes.size() - 1));
  // Starts at 1 because the full name was tried above. For "a.b.c.d" with at most 1 dot seen,
  // first is max(1, 3 - 1) = 2, so "a.b.c" is skipped and the scan begins at "a.b".
  for (size_t j = first; j < prefixes.size(); ++j) {
    if (auto m = find_module(prefixes[j])) {
      cur = *m;
      k = j;
      break;
    }
    if (auto it = result_cache.find(std::string(prefixes[j])); it != result_cache.end()) {
      // A cached failure of an ancestor answers for everything below it: if "a.b" failed, "a.b.c"
      // returns the error of "a.b".
      if (std::holds_alternative<ModuleError>(it->second)) return it->second;
      cur = std::get<PyModuleRef>(it->second);
      k = j;
      break;
    }
  }
  // Interned only when a module is created under the name.
  auto init_for = [&](size_t j) { return j == 0 ? init_in : ModuleInit{prefixes[j], init_in.env, 0}; };
  // Search order for a top-level name: a package or plain file in the import directories, in their
  // order, then the loader, and last a namespace directory. A file in a later import directory
  // therefore beats a bare directory in an earlier one.
  if (!cur) {
    // A top-level name: the project import directories, then the binary loader.
    k = prefixes.size() - 1;
    const ModuleInit top = init_for(k);
    const std::string_view name = top.name;
    std::optional<ModuleResult> found;
    std::optional<fs::path> namespace_dir;
    for (size_t i = 0; i < top.env->import_path.len() && !found; ++i) {
      const pgraph::ImportDir& dir = **top.env->import_path.get(i);
      if (!is_project_root(dir.source_root)) continue;
      std::optional<fs::path> d = workspace_->try_abs_path(LogicalPath{dir.source_root, dir.rel_path.native()});
      if (!d) continue;
      const fs::path pkg = *d / name / "__init__.py";
      const fs::path plain = *d / fmt::format("{}.py", name);
      // Within one import directory the package wins over the plain file of the same name; the
      // warning tells the user that the plain file is hidden.
      if (is_file(pkg)) {
        if (is_file(plain)) log::warn(kLog, "Both __init__.py and {}.py exist for module: {}", name, lossy(*d / name));
        found = create_found(pkg, top, 0, std::nullopt);
      } else if (is_file(plain)) {
        found = create_found(plain, top, pgraph::kModLeaf, std::nullopt);
      } else if (!namespace_dir && stat_path(*d / name).is_dir) {
        // Remembered without ending the loop, since a later import directory or the loader may
        // still supply a real module. The first such directory is kept.
        namespace_dir = *d / name;
      }
    }
    if (!found) {
      LoadResult r = current_loader->load_module(*this, name);
      // A loader error is dropped here, so the namespace directory still gets its turn; if that is
      // absent too, the cached error is the not_found built below.
      if (const PyModuleRef* m = std::get_if<PyModuleRef>(&r)) found = *m;
    }
    if (!found && namespace_dir) {
      log::debug(kLog, "Namespace package: {} at {}", name, lossy(*namespace_dir));
      found = create_found(*namespace_dir, top, 0, std::nullopt);
    }
    if (!found) found = cache_failure(std::string(name), ModuleError::not_found("get_module_by_name", std::string(name)));
    if (!std::holds_alternative<PyModuleRef>(*found)) return *found;
    cur = std::get<PyModuleRef>(*found);
  }
  // Descends towards prefixes[0], the full name. For "a.b.c" with "a.b" known, k starts at 1, and
  // the single step asks "a.b" for the leaf "c". That last step passes init_in itself, so the
  // caller's flags apply to the full name and not to its ancestors.
  while (k > 0) {
    // Below a module outside the projects every child lookup gives the module itself.
    if (!is_project_root(cur->core().root)) return *cur;
    --k;
    const std::string_view p = prefixes[k];
    ModuleResult r = get_child_module(*cur, p.substr(p.rfind('.') + 1), init_for(k));
    if (!std::holds_alternative<PyModuleRef>(r)) return r;
    cur = std::get<PyModuleRef>(r);
  }
  return *cur;
}

// Finds a child by the parent's live binding and then by files under the parent's package path. A
// file beats a binding to a differently named module, which remains the fallback. A failure is
// cached only after the whole search; the early refusals for leaf modules and path-like names are
// not.
ModuleResult PySession::get_child_module(PyModuleRef parent, std::string_view leaf,
                                         const std::optional<ModuleInit>& init_in) {
  const ModuleCore& pc = parent.core();
  if ((pc.flags & pgraph::kModLeaf) != 0) return ModuleError::not_found("get_child_module::is_leaf", std::string(leaf));
  // Modules outside the projects are not split into submodules: the parent stands for everything
  // below it.
  if (!is_project_root(pc.root)) return parent;
  ModuleInit init;
  if (init_in) {
    init = *init_in;
  } else {
    const std::string name = pc.name.empty() ? std::string(leaf) : fmt::format("{}.{}", pc.name, leaf);
    // ModuleInit holds a view of the name, and the local string ends with this block, so the init
    // goes through the arena before it is kept.
    init = ModuleInit::with_alloc(ModuleInit{name, pc.env, 0}, arena());
  }
  // A module the package binds under the leaf is the child only when it is that very module:
  // `from .other import *` can bind another package's submodule of the same leaf name, and
  // the import system finds `pkg.leaf` by its file first. Another module is the answer only
  // when no file is found.
  std::optional<PyModuleRef> bound;
  if (std::optional<live::SymbolBinding> b = parent.live().resolve_sym(leaf)) {
    if (const auto* m = b->get<live::SymbolBinding::Module>()) {
      const PyModuleRef r = get_py_ref(*m->module.core());
      if (r.name() == init.name) return r;
      // A module already entered under the full child name comes before both the foreign binding
      // and the file search.
      if (std::optional<PyModuleRef> known = find_module(init.name)) return *known;
      bound = r;
    }
  }
  // Names that would reach the file system as paths find nothing.
  if (leaf.empty() || leaf.find('/') != std::string_view::npos || leaf.find('\0') != std::string_view::npos ||
      leaf == "." || leaf == "..") {
    if (bound) return *bound;
    return ModuleError::not_found("get_child_module", std::string(init.name));
  }
  const lpath::LogicalPath pkg = pc.package_path();
  if (std::optional<fs::path> p = workspace_->try_abs_path(pkg)) {
    const fs::path d = *p / leaf;
    const std::string ds = d.native();
    // The order of these tests is the precedence among files sharing a stem: package, plain
    // source, native extension, Cython source, then a bare directory. The directory must come
    // late, or it would hide a "leaf.so" lying beside a "leaf" folder.
    if (is_file(d / "__init__.py")) return create_found(d / "__init__.py", init, 0, parent);
    if (is_file(ds + ".py")) return create_found(ds + ".py", init, pgraph::kModLeaf, parent);
    // A native extension is a binary module, as when it is found by its path: read as source
    // it failed to decode each time it was looked up, after a parse of the whole binary.
    for (const std::string& ext : settings.venv.bin_exts)
      if (const std::string f = ds + "." + ext; is_file(f))
        return create_binary_module(init, workspace_->resolve_path(f), std::nullopt, parent);
    for (const char* ext : {".pyx", ".pxd"}) {
      const fs::path f = ds + ext;
      if (is_file(f)) return create_cython_module(init, workspace_->resolve_path(f.native()), parent);
    }
    if (stat_path(d).is_dir) return create_found(d, init, 0, parent);
    // The last resort asks the loader for an origin file, and get_module_by_path then creates or
    // finds the module with this name as its hint.
    if (std::optional<fs::path> origin = current_loader->find_module_origin(*this, init.name, *p)) {
      log::debug(kLog, "Found child module by origin: {}: {}", init.name, lossy(*origin));
      return get_module_by_path(workspace_->resolve_path(origin->native()), init);
    }
  }
  if (bound) return *bound;
  return cache_failure(std::string(init.name), ModuleError::not_found("get_child_module", std::string(init.name)));
}

// Returns the module already known for the path or works out a name for a new one. The sources of
// the name are tried in this order: a known parent module, the environment's import directories,
// the chain of __init__.py files above the file, the hint, and finally no name at all. The hint is
// a suggestion, and a name derived from a parent overrides it.
ModuleResult PySession::get_module_by_path(const LogicalPath& path, const std::optional<ModuleInit>& hint_in) {
  std::optional<ModuleInit> hint = hint_in;
  if (path.root == lpath::LogicalRootRegistry::get().named_root()) {
    log::error(kLog, "Named module path cannot be resolved by path: {} (hint={})", path.display(),
               hint ? hint->name : std::string_view("<none>"));
    return ModuleError::not_found("get_module_by_path: named module path", path.display());
  }
  if (hint && hint->name == "__main__") {
    log::debug(kLog, "Ignoring __main__ hint, naming entry point from its path: {}", path.display());
    hint.reset();
  }
  pgraph::ModuleEnv* env = hint ? hint->env : live->root_env;
  // kModNoImportName is removed from the inherited flags because importability is judged afresh
  // below for the name finally chosen; the caller's other flags are carried on.
  const uint8_t base = hint ? static_cast<uint8_t>(hint->flags & ~pgraph::kModNoImportName) : 0;
  if (hint) hint = ModuleInit::with_alloc(*hint, arena());

  // One path has one module: when it is known under another name, that module is returned and the
  // requested name is merely logged.
  if (std::optional<pgraph::ModuleCoreRef> found = live->pgraph.find_module(path)) {
    const PyModuleRef m = get_py_ref(*found->core());
    if (hint && hint->name != m.name())
      log::debug(kLog, "Module name conflict for path {}: requested={} resolved={}", path.display(), hint->name, m.name());
    return m;
  }
  const std::optional<fs::path> abs = workspace_->try_abs_path(path);
  const FileStat st = abs ? stat_path(*abs) : FileStat{};
  const ModuleFile mf = classify_module_file(fs::path(path.rel_path), st.is_dir, settings.venv.bin_exts);
  const uint8_t kind = static_cast<uint8_t>(mf.kind);
  auto create = [&](const ModuleInit& init, std::optional<PyModuleRef> parent) {
    return create_from_file(path, init, kind, st.is_file, st.is_dir, parent);
  };

  std::optional<std::string> leaf;
  fs::path parent_dir;
  if (mf.module_path) {
    // For "pkg/sub/mod.py" the leaf is "mod" and parent_dir is "pkg/sub". The parent is looked up
    // first as "pkg/sub/__init__.py" and then as the directory "pkg/sub", the path of a namespace
    // package.
    leaf = lossy(mf.module_path->filename());
    parent_dir = mf.module_path->parent_path();
    std::optional<pgraph::ModuleCoreRef> p;
    if (!parent_dir.empty()) {
      const fs::path parent_init = parent_dir / "__init__.py";
      p = live->pgraph.find_module(LogicalPath{path.root, parent_init.native()});
      if (!p) p = live->pgraph.find_module(LogicalPath{path.root, parent_dir.native()});
    }
    if (p) return path_child(get_py_ref(*p->core()), path, leaf, hint, base, kind, st.is_file, st.is_dir);
  }

  // The import directory that names the module.
  struct Choice {
    const pgraph::ImportDir* dir;
    DottedName name;
  };
  // Several import directories may contain the file, each giving it a different name. A name equal
  // to the hint wins at once; otherwise a name made of identifiers beats one that is not, and
  // between equals the uppermost directory wins.
  std::optional<Choice> choice;
  if (mf.module_path) {
    for (size_t i = 0; i < env->import_path.len(); ++i) {
      const pgraph::ImportDir& dir = **env->import_path.get(i);
      if (dir.source_root != path.root) continue;
      std::optional<std::string_view> rel = below_dir(mf.module_path->native(), dir.rel_path.native());
      if (!rel) continue;
      // A package file lying directly in the import directory has no components left to form a
      // name, so this directory cannot name it.
      if (rel->empty()) {
        log::debug(kLog, "Module path is an import dir root: {} import_dir={}", path.display(), dir.display());
        continue;
      }
      Choice c{&dir, join_dotted(fs::path(*rel))};
      if (hint && c.name.name == hint->name) {
        choice = std::move(c);
        break;
      }
      if (!choice) {
        choice = std::move(c);
      } else if (choice->name.all_identifiers && !c.name.all_identifiers) {
        log::trace(kLog, "File relative to multiple import dirs, keeping python-named: {}, ignored={}", choice->name.name,
                   c.name.name);
      } else if (c.name.all_identifiers && !choice->name.all_identifiers) {
        choice = std::move(c);
      } else if (c.dir->rel_path.native().size() <= choice->dir->rel_path.native().size()) {
        log::trace(kLog, "File relative to multiple import dirs, taking uppermost: {}, new={}", choice->name.name,
                   c.name.name);
        choice = std::move(c);
      } else {
        log::trace(kLog, "File relative to multiple import dirs, keeping uppermost: {}, ignored={}", choice->name.name,
                   c.name.name);
      }
    }
  }

  if (choice) {
    const std::string& name = choice->name.name;
    bool not_importable = false;
    // The path gives a name no import statement could spell, so the hint names the module instead.
    // It is created without a parent and marked as not importable by name.
    if (hint && !choice->name.all_identifiers) {
      log::debug(kLog, "Non-python module name, path={} hint={} name={}", path.display(), hint->name, name);
      return create(with_flags(*hint, pgraph::kModNoImportName), std::nullopt);
    }
    if (hint && !std::string_view(name).ends_with(hint->name))
      log::debug(kLog, "Unexpected name hint for module in path {}: hint={} resolved={}", path.display(), hint->name,
                 name);
    if (!hint && !choice->name.all_identifiers) {
      log::debug(kLog, "Module {} is not reachable by import statements (non-identifier name): {}", name, path.display());
      not_importable = true;
    }
    // Used when the name has a single component or when the parent cannot be resolved.
    const ModuleInit direct = ModuleInit::with_alloc(
        ModuleInit{name, env,
                   static_cast<uint8_t>(base | (not_importable || name.empty() ? pgraph::kModNoImportName : 0))},
        arena());
    // Splits off the parent: "lib.m" with the leaf "m" leaves "lib". The length check keeps a
    // top-level "m" from being split. leaf is set here because a choice is made only for files
    // that have a module path.
    const std::string suffix = "." + *leaf;
    if (name.size() > suffix.size() && std::string_view(name).ends_with(suffix)) {
      const std::string parent_part = name.substr(0, name.size() - suffix.size());
      const fs::path parent_init = parent_dir / "__init__.py";
      const std::optional<fs::path> init_abs = workspace_->try_abs_path(LogicalPath{path.root, parent_init.native()});
      const fs::path& parent_path = init_abs && is_file(*init_abs) ? parent_init : parent_dir;
      const ModuleInit phint{parent_part, env, 0};
      // The recursion names the parent by the same rules. It ends because each level removes one
      // component from the module path.
      ModuleResult pr = get_module_by_path(LogicalPath{path.root, parent_path.native()}, phint);
      if (const PyModuleRef* p = std::get_if<PyModuleRef>(&pr))
        return path_child(*p, path, leaf, hint, base, kind, st.is_file, st.is_dir);
      log::warn(kLog, "Parent module lookup failed for {}: {}; creating {} without parent", path.display(),
                std::get<ModuleError>(pr), name);
    }
    return create(direct, std::nullopt);
  }

  const bool project = is_project_root(path.root);
  if (project && st.is_file && mf.module_path && workspace_->get_lpath(path.root)) {
    const fs::path root_dir = *workspace_->get_lpath(path.root);
    // Climbs out of the enclosing packages to the first directory without __init__.py. With that
    // file in both /p/a/b and /p/a, "/p/a/b/m.py" gets the import root /p and the name "a.b.m";
    // without any, the root is /p/a/b and the name is "m".
    fs::path import_root = abs->parent_path();
    while (is_file(import_root / "__init__.py") && import_root.has_relative_path()) import_root = import_root.parent_path();
    const DottedName dn = join_dotted((root_dir / *mf.module_path).lexically_relative(import_root));
    const env::ProjectRef& proj = workspace_->current_project;
    // pytest's prepend mode puts this same directory on sys.path. Adding it to the environment
    // lets later lookups find its neighbours through the import directories; the env_has_dir check
    // prevents duplicates.
    if (proj && proj->config.mirror_pytest_prepend_mode) {
      const LogicalPath ir = workspace_->resolve_path(import_root.native());
      if (!env_has_dir(*env, ir)) live->pgraph.add_env_import_dir(*env, pgraph::ImportDir{fs::path(ir.rel_path), ir.root});
    }
    if (hint) {
      if (hint->name != dn.name)
        log::debug(kLog, "Module name hint {} differs from {} for {}", hint->name, dn.name, path.display());
      // The hint keeps its name even where the path suggests another, so importability is judged
      // by the parts of the hint.
      return create(with_flags(*hint, all_parts_identifiers(hint->name) ? 0 : pgraph::kModNoImportName), std::nullopt);
    }
    return create(ModuleInit::with_alloc(
                      ModuleInit{dn.name, env,
                                 static_cast<uint8_t>(base | (!dn.all_identifiers || dn.name.empty()
                                                                  ? pgraph::kModNoImportName
                                                                  : 0))},
                      arena()),
                  std::nullopt);
  }
  // Reached for paths outside the projects and for project paths that no import directory covers
  // and that are not usable files. Nothing on disk can confirm the name, so the hint is taken
  // unchanged, with its flags.
  if (hint) {
    if (project) log::warn(kLog, "No import dir for module path {}, using hint name: {}", path.display(), hint->name);
    return create(*hint, std::nullopt);
  }
  if (project) log::warn(kLog, "No import dir for module path {}, creating nameless module", path.display());
  return create(ModuleInit{"", env, static_cast<uint8_t>(base | pgraph::kModNoImportName)}, std::nullopt);
}

// Creates the module at path beneath an already resolved parent. The name comes from the parent's
// name and the leaf, so a differing hint has no effect on it, and the environment is the parent's.
ModuleResult PySession::path_child(PyModuleRef parent, const LogicalPath& path, std::optional<std::string_view> leaf,
                                   const std::optional<ModuleInit>& hint, uint8_t base, uint8_t kind, bool is_file,
                                   bool is_dir) {
  const ModuleCore& pc = parent.core();
  if (!is_project_root(pc.root)) return parent;
  // The caller checked the path before it resolved the parent. Checking again avoids a second
  // module for the same path if resolving the parent has created one.
  if (std::optional<pgraph::ModuleCoreRef> again = live->pgraph.find_module(path)) return get_py_ref(*again->core());
  // Starts as not importable; the flag is cleared below only if the leaf is an identifier and the
  // parent can itself be imported. Thus "pkg.my-mod" keeps the flag, and so does everything below
  // it.
  ModuleInit init{"", pc.env, pgraph::kModNoImportName};
  std::string name;
  if (!pc.name.empty() && leaf) {
    name = fmt::format("{}.{}", pc.name, *leaf);
    init.name = name;
    if (is_python_identifier(*leaf) && (pc.flags & pgraph::kModNoImportName) == 0) {
      init.flags = 0;
    } else {
      log::debug(kLog, "Module {}.{} is not reachable by import statements (non-identifier name or unimportable parent): {}",
                 pc.name, *leaf, path.display());
    }
  } else if (!pc.name.empty() && hint) {
    init.name = hint->name;
  }
  // base never contains kModNoImportName, so adding it cannot undo the decision made above.
  init.flags |= base;
  return create_from_file(path, ModuleInit::with_alloc(init, arena()), kind, is_file, is_dir, parent);
}

// Picks the module type from the file kind and from what is on disk. kind_byte must hold a
// ModuleFileKind value.
ModuleResult PySession::create_from_file(const LogicalPath& path, const ModuleInit& init, uint8_t kind_byte,
                                         bool is_file, bool is_dir, std::optional<PyModuleRef> parent) {
  const auto kind = static_cast<ModuleFileKind>(kind_byte);
  const bool project = is_project_root(path.root);
  // Falls back to the relative path when the root has no absolute location.
  auto abs = [&] { return workspace_->try_abs_path(path).value_or(fs::path(path.rel_path)); };
  if (is_file) {
    switch (kind) {
      // A plain .py file has no submodules, and kModLeaf makes get_child_module refuse it at once.
      // Package files are created without the flag.
      case ModuleFileKind::Plain: return create_source_module(with_flags(init, pgraph::kModLeaf), path, abs(), parent);
      case ModuleFileKind::Package:
      case ModuleFileKind::Other: return create_source_module(init, path, abs(), parent);
      case ModuleFileKind::Cython: return create_cython_module(init, path, parent);
      case ModuleFileKind::Extension: return create_binary_module(init, path, std::nullopt, parent);
      case ModuleFileKind::Bytecode: {
        // Outside the projects bytecode is an ordinary binary module. Inside one it is always an
        // error, and the two messages tell apart a missing source from one hidden by a stray .pyc.
        if (!project) return create_binary_module(init, path, std::nullopt, parent);
        const fs::path pyc = abs();
        std::string py = pyc.native();
        // Dropping the final "c" turns "m.pyc" into "m.py", the source expected beside it.
        py.pop_back();
        // Qualified because the bool parameter is_file hides the function of that name.
        if (!vorn::py_source::is_file(py))
          return ModuleError::not_found(
              "sourceless bytecode in project",
              fmt::format("{}: its .py was removed after precompilation and the stale bytecode still runs; delete "
                          "bare .pyc files (find <project> -name '*.pyc' -not -path '*__pycache__*') or restore the "
                          "source",
                          lossy(pyc)));
        return ModuleError::not_found(
            "bytecode shadowing source",
            fmt::format("{}: import resolved to bytecode although {} exists; delete the stray .pyc", lossy(pyc), py));
      }
      case ModuleFileKind::NamespaceDir: break;
    }
  }
  // A namespace directory is expected to be no file, so it passes silently. Other kinds arriving
  // here are directories with a file-like name, such as "x.py", or missing paths; they are logged
  // and still become binary modules.
  if (kind != ModuleFileKind::NamespaceDir) {
    if (is_dir) {
      log::warn(kLog, "Path is a directory, expected a module file: {} name={}", path.display(), init.name);
    } else if (project) {
      log::warn(kLog, "Creating module from non-existing path: {} name={}", path.display(), init.name);
    } else {
      log::trace(kLog, "Creating module from non-existing path: {} name={}", path.display(), init.name);
    }
  }
  return create_binary_module(init, path, std::nullopt, parent);
}

}  // namespace vorn::py_source
