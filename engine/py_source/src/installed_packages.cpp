// The external import directories: installed modules recorded up front as binary modules,
// packages the host announces, and the import hook's instrumentation decision.
#include <dirent.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "py_source/py_session.h"
#include "py_source/package_files.h"
#include "py_source/regular_file.h"
#include "py_source/session_paths.h"

namespace vorn::py_source {

using namespace session_detail;

namespace {

// The name is kept next to the path because the project override test compares raw bytes, while
// module names are parsed from a lossy UTF-8 copy of it.
struct DirEntry {
  std::string name;  // raw bytes
  fs::path path;
  bool is_dir = false;
};

// The entries of `dir` with their kinds (symlinks followed); none when it cannot be listed.
// An entry whose kind cannot be read is dropped with a debug line.
std::optional<std::vector<DirEntry>> list_dir(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<DirEntry> out;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), dir / name, false};
    // readdir usually reports the kind itself, which saves a stat per entry. Only links and
    // filesystems that report no kind need one. stat follows the link, so a symlinked package
    // directory counts as a directory, and a dangling link is dropped.
    if (e->d_type == DT_DIR) {
      entry.is_dir = true;
    } else if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      struct stat st;
      if (::stat(entry.path.c_str(), &st) != 0) {
        log::debug(kLog, "Skipping unreadable entry: {}", lossy(entry.path));
        continue;
      }
      entry.is_dir = S_ISDIR(st.st_mode);
    }
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  return out;
}

// Matches by prefix or suffix, so `venv`, `venv311` and `my-venv` are all skipped, as is
// everything hidden, such as `.git` or `.venv`.
bool skipped_dir_name(std::string_view name) {
  return (name.size() >= 4 && (name.starts_with("venv") || name.ends_with("venv"))) || name.starts_with('.') ||
         name == "__pycache__";
}

// Only the text after the last dot counts, so the dots of a version do no harm:
// `foo-1.2.dist-info` gives `dist-info`.
bool is_metadata_dir(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot + 1);
  return ext == "dist-info" || ext == "egg-info";
}

// The key under which a scanned directory is remembered: `d/.` and `d/sub/..` are `d`.
std::optional<std::string> dir_key(const fs::path& dir) {
  std::error_code ec;
  // canonical follows links and fails on a path that does not exist, so a directory reached by two
  // routes has one key and a missing one has none.
  fs::path c = fs::canonical(dir, ec);
  if (ec) return std::nullopt;
  return std::move(c).native();
}

}  // namespace

// Tries the binary extensions first, then directories, then `.py`; an empty result means the entry
// is no module. The extensions are held without their leading dot, and the first match wins: with
// `abi3.so`, `_speed.abi3.so` gives `_speed`, but a plain `so` listed ahead of it would give
// `_speed.abi3`.
std::optional<std::string> PySession::parse_module_name(const fs::path& entry, bool is_dir,
                                                        std::string_view file_name) const {
  for (const std::string& ext : settings.venv.bin_exts) {
    // The size test leaves at least one character ahead of the dot, so a file named just `.so`
    // yields no empty module name.
    if (file_name.size() > ext.size() + 1 && file_name.ends_with(ext) &&
        file_name[file_name.size() - ext.size() - 1] == '.')
      return std::string(file_name.substr(0, file_name.size() - ext.size() - 1));
  }
  if (is_dir) {
    if (skipped_dir_name(file_name)) return std::nullopt;
    if (is_metadata_dir(file_name)) {
      // A dist-info directory keeps its metadata in METADATA, an egg-info one in PKG-INFO. When
      // neither can be read, or the text has no name, the directory name stands in, so the entry
      // is still recorded.
      std::optional<std::string> text = read_regular_file(entry / "METADATA");
      if (!text) text = read_regular_file(entry / "PKG-INFO");
      if (!text) {
        log::warn(kLog, "Installed module without metadata: {}", file_name);
        return std::string(file_name);
      }
      if (std::optional<std::string> name = metadata_name(*text)) return name;
    }
    return std::string(file_name);
  }
  if (file_name.size() > 3 && file_name.ends_with(".py")) return std::string(file_name.substr(0, file_name.size() - 3));
  return std::nullopt;
}

// Works in two passes over the import path. The project's names must be complete before the first
// external directory is read, because read_external_dir filters by them. The second pass keeps the
// order of the import path, since the first directory to offer a name keeps it.
void PySession::preload() {
  ProjectNames project;
  auto add_project_names = [&](const fs::path& dir) {
    const std::optional<std::vector<DirEntry>> entries = list_dir(dir);
    if (!entries) return;
    for (const DirEntry& e : *entries) {
      const std::string name = utf8_lossy(e.name);
      if (skipped_dir_name(name)) continue;
      if (std::optional<std::string> module = parse_module_name(e.path, e.is_dir, name)) {
        // The raw entry name serves to match files and directories one to one; the parsed module
        // name serves to match metadata directories, whose own names differ from the module's.
        project.entries.insert(e.name);
        project.modules.insert(std::move(*module));
      }
    }
  };
  const pgraph::ModuleEnv& env = *live->root_env;
  for (size_t i = 0; i < env.import_path.len(); ++i) {
    const pgraph::ImportDir& d = **env.import_path.get(i);
    if (!is_project_root(d.source_root)) continue;
    const std::optional<fs::path> abs = workspace_->try_abs_path(LogicalPath{d.source_root, d.rel_path.native()});
    if (!abs) continue;
    // Marking the project directory as scanned stops a later external entry or .pth line that
    // leads back to it.
    if (std::optional<std::string> key = dir_key(*abs)) scanned_external_dirs.insert(std::move(*key));
    add_project_names(*abs);
  }
  // Run as the `pytest` script, the interpreter has the project on its import path only once
  // pytest inserts the root (a root conftest.py, test packages up to it) while collecting,
  // after this scan; from then on the project's modules win over installed ones.
  for (const env::ProjectRef& p : workspace_->projects) add_project_names(p->dir);
  if (!settings.pytest_root.empty()) add_project_names(settings.pytest_root);
  // The key stands for this one directory, so a site-packages directory below it has a key of its
  // own and is still read.
  if (!settings.venv.dir.empty())
    if (std::optional<std::string> key = dir_key(settings.venv.dir)) scanned_external_dirs.insert(std::move(*key));
  for (size_t i = 0; i < env.import_path.len(); ++i) {
    const pgraph::ImportDir& d = **env.import_path.get(i);
    if (is_project_root(d.source_root)) continue;
    if (std::optional<fs::path> abs = workspace_->try_abs_path(LogicalPath{d.source_root, d.rel_path.native()}))
      read_external_dir(*abs, project);
  }
  log::debug(kLog, "Finished reading external packages...");
}

// Records one directory and, through its .pth files, the directories those name. Each is handled
// once, by its resolved key. A module name already taken is left alone, so the order of calls
// decides which copy is recorded.
void PySession::read_external_dir(const fs::path& dir, const ProjectNames& project) {
  const std::optional<std::string> key = dir_key(dir);
  if (!key) {
    log::debug(kLog, "External dir cannot be resolved, not scanning: {}", lossy(dir));
    return;
  }
  if (scanned_external_dirs.contains(*key)) {
    log::debug(kLog, "External dir already loaded: {}", lossy(dir));
    return;
  }
  // The resolved key is looked up, not `dir` as given, so a link that leads into the project is
  // recognized as project code.
  const LogicalPath lp = workspace_->resolve_path(*key);
  if (is_project_root(lp.root)) {
    log::warn(kLog, "Project dir reached as an external dir, not scanning: {}", lossy(dir));
    scanned_external_dirs.insert(*key);
    return;
  }
  log::debug(kLog, "Reading external dir: {}", lossy(dir));
  // This comes before the entries are read because .pth files recurse: a directory whose .pth
  // names itself, or two that name each other, end at the check above.
  scanned_external_dirs.insert(*key);
  const std::optional<std::vector<DirEntry>> entries = list_dir(dir);
  if (!entries) return;
  uint32_t count = 0;
  // Metadata directories name what is left after the modules themselves: a dist-info whose
  // Name equals a package listed later must not claim that name.
  std::vector<const DirEntry*> ordered;
  // The pointers refer into `entries`, which must stay unchanged while `ordered` is in use.
  ordered.reserve(entries->size());
  for (const DirEntry& e : *entries)
    if (!(e.is_dir && is_metadata_dir(e.name))) ordered.push_back(&e);
  for (const DirEntry& e : *entries)
    if (e.is_dir && is_metadata_dir(e.name)) ordered.push_back(&e);

  for (const DirEntry* e : ordered) {
    // Whole entry names are compared: a project `six.py` hides an installed `six.py`, while
    // `six-1.16.0.dist-info` passes here and is tested by module name further down.
    if (project.entries.contains(e->name)) {
      log::debug(kLog, "Project module overrides installed package: {} -> {}", utf8_lossy(e->name), lossy(e->path));
      continue;
    }
    if (!e->is_dir && e->name.size() > 4 && e->name.ends_with(".pth")) {
      const std::optional<std::string> text = read_regular_file(e->path);
      if (!text) {
        log::debug(kLog, "Cannot read path configuration file: {}", lossy(e->path));
        continue;
      }
      // The named directories are read at once, so their modules take their names ahead of the
      // entries still to come in this directory.
      for (const fs::path& sub : pth_dirs(*text, dir)) {
        log::debug(kLog, "Loading external dir from pth {}: {}", lossy(e->path), lossy(sub));
        read_external_dir(sub, project);
      }
      continue;
    }
    const std::optional<std::string> name = parse_module_name(e->path, e->is_dir, utf8_lossy(e->name));
    if (!name || modules_by_name.contains(*name)) continue;
    // The project's own package installed as well (an older copy, an editable install): its
    // metadata must not claim the name, or imports of the project's modules bind to it. A
    // dotted name (zope.interface) claims a module under the project's top-level one.
    if (e->is_dir && is_metadata_dir(e->name) && project.modules.contains(name->substr(0, name->find('.')))) {
      log::debug(kLog, "Project module overrides installed metadata: {} -> {}", *name, lossy(e->path));
      continue;
    }
    fs::path module_path = e->path;
    // A regular package is recorded under its `__init__.py`, anything else under its own path.
    // register_package forms its path by the same rule, which lets it find modules recorded here.
    if (e->is_dir && is_file(e->path / "__init__.py")) module_path /= "__init__.py";
    const LogicalPath mp = workspace_->resolve_path(module_path.native());
    if (is_project_root(mp.root)) {
      log::debug(kLog, "Project under external dir overrides installed package: {}", mp.display());
      continue;
    }
    // An empty name does not stop the module from being recorded; it is flagged as having no
    // import name instead.
    const ModuleInit init = ModuleInit::with_alloc(
        ModuleInit{*name, live->root_env, static_cast<uint8_t>(name->empty() ? pgraph::kModNoImportName : 0)}, arena());
    create_binary_module(init, mp, pgraph::ModuleHash{}, std::nullopt);
    ++count;
  }
  log::info(kLog, "Detected {} installed packages in {}", count, lossy(dir));
}

// Only a dotted name or a failed source load returns an error. A path that is already recorded
// creates no second module: the outcome is logged and the call succeeds.
std::optional<live::Error> PySession::register_package(std::string_view name, const fs::path& dir) {
  if (name.find('.') != std::string_view::npos) {
    const std::string text = fmt::format("Cannot register child package: {} at {}", name, lossy(dir));
    log::error(kLog, "{}", text);
    return live::Error::message(text);
  }
  const fs::path init_py = dir / "__init__.py";
  const bool is_pkg_file = is_file(init_py);
  const fs::path pkg = is_pkg_file ? init_py : dir;
  log::info(kLog, "Registering package: {} at {}", name, lossy(pkg));
  const LogicalPath lp = workspace_->resolve_path(pkg.native());
  const std::optional<pgraph::ModuleCoreRef> at_path = live->pgraph.find_module(lp);
  const std::optional<PyModuleRef> by_name = find_module(name);
  if (at_path) {
    const PyModuleRef found = get_py_ref(*at_path->core());
    if (by_name) {
      if (*by_name == found)
        log::info(kLog, "Package registered by path: already ok");
      else
        log::error(kLog, "Package registered by path mismatch: {} in {} <> {} in {}", by_name->name(),
                   by_name->core().logical_path().display(), found.name(), found.core().logical_path().display());
    } else {
      log::error(kLog, "Package registered by path with different name: {} in {} <> {}", found.name(),
                 found.core().logical_path().display(), name);
      // The module was recorded under another name, for instance one taken from metadata. Adding
      // this name lets lookups by it reach the same module. The name is interned because the view
      // belongs to the caller.
      enter_name(arena().intern_str(name), found);
    }
    return std::nullopt;
  }
  const ModuleInit init = ModuleInit::with_alloc(
      ModuleInit{name, live->root_env, static_cast<uint8_t>(name.empty() ? pgraph::kModNoImportName : 0)}, arena());
  // `dir` may itself be a single file, which is loaded as source just like an `__init__.py`. A
  // directory without one has no source to load and becomes a binary module.
  if (is_pkg_file || is_file(dir)) {
    ModuleResult r = create_source_module(init, lp, pkg, std::nullopt);
    if (const auto* e = std::get_if<ModuleError>(&r)) return live::Error::module_load(*e);
  } else {
    create_binary_module(init, lp, pgraph::ModuleHash{}, std::nullopt);
  }
  return std::nullopt;
}

// True means the import hook may load the file instrumented. Paths with no recorded source module
// pass at once; for a known one, the file on disk must still match what was analyzed.
bool PySession::should_instrument_path(const fs::path& path) {
  const LogicalPath lp = workspace_->resolve_path(path.native());
  if (!workspace_->should_instrument_python_root(lp.root)) return false;
  const std::optional<pgraph::ModuleCoreRef> found = live->pgraph.find_module(lp);
  if (!found || !found->is_source()) return true;
  ModuleCore& core = *found->core();
  // The flag is sticky: once a module is marked volatile below, later calls stop here without
  // reading the file.
  if ((core.flags & pgraph::kModVolatile) != 0) return false;
  if (auto it = refs_by_core.find(&core); it != refs_by_core.end()) {
    if (PySourceModule* s = it->second.as_source(); s && s->file->state == live::ModuleState::Parsing) {
      log::warn(kLog, "Module executed while its source is being parsed, loading it uninstrumented: {}", lp.display());
      return false;
    }
  }
  const std::optional<std::string> text = read_regular_file(path);
  if (!text) return true;
  // The hash covers the root and relative path as well as the text, so equal text at another path
  // does not match.
  if (pgraph::ModuleHash::create(*lp.root, lp.rel_path, *text) == core.hash) return true;
  log::warn(kLog,
            "Module content changed since it was analyzed, marking it volatile and loading the new content "
            "uninstrumented: {}",
            lp.display());
  core.flags |= pgraph::kModVolatile;
  return false;
}

void PySession::mirror_pytest_insert(const fs::path& dir, const fs::path& pytest_root) {
  // Climbs to the first directory without an `__init__.py`: with one in both `root/tests` and
  // `root/tests/unit`, starting at `unit` ends at `root`. The relative path test ends the climb at
  // the filesystem root, whose parent is itself.
  fs::path base = dir;
  while (is_file(base / "__init__.py") && base.has_relative_path()) base = base.parent_path();
  if (base != pytest_root) return;
  const LogicalPath lp = workspace_->resolve_path(base.native());
  // Keeps repeated calls from adding the same directory to the environment twice.
  if (env_has_dir(*live->root_env, lp)) return;
  log::info(kLog, "Mirroring pytest's basedir insert for the pytest root: {}", lossy(base));
  live->pgraph.add_env_import_dir(*live->root_env, pgraph::ImportDir{fs::path(lp.rel_path), lp.root});
}

}  // namespace vorn::py_source
