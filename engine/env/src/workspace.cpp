/*
 * Maps absolute paths to logical roots and back, over projects found by walking up from a
 * directory or inferred from git. Workspace::create, load_projects, ensure_root and
 * ensure_dir_in_project gather candidates, Project::create settles the URI and repository root of
 * each, and add_project_inner registers it, keeping nested projects ahead of those that enclose
 * them. resolve_path depends on that order and on the "/" entry that Workspace::create puts in
 * external_dirs, so a project pushed into the list by other means could break lookups.
 */
#include "env/workspace.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

#include "base/error.h"
#include "base/file_io.h"
#include "base/fmt_util.h"
#include "base/log.h"
#include "base/utf8.h"
#include "lpath/normalize_uri.h"
#include "lpath/path_key.h"
#include "yaml/rich_yaml.h"

namespace vorn::env {

namespace {

constexpr std::string_view kWorkspaceLog = "workspace";

using lpath::LogicalRoot;
using lpath::LogicalRootRef;
using lpath::LogicalRootRegistry;

// The result points into the root's own value and is valid as long as that is. Null means a root
// of another kind, such as a project path or an external directory.
const std::string* uri_of(LogicalRootRef root) {
  const auto* u = std::get_if<LogicalRoot::ProjectUri>(&root->value());
  return u == nullptr ? nullptr : &u->uri;
}

// Any failure of stat counts as no project, a missing file and a denied directory alike, so the
// walks up the tree go on past directories they cannot read.
bool has_project_file(const std::filesystem::path& dir) {
  struct stat st;
  return ::stat((dir / ".vorn/config.yaml").c_str(), &st) == 0;
}

// Canonical form of `dir`; throws IoError of the cause's kind as "<context>: <cause>".
std::filesystem::path canonical_or_throw(const std::filesystem::path& dir, std::string_view context) {
  std::error_code ec;
  // canonical resolves symlinks and needs the directory to exist. path_below compares text alone,
  // so a path that still held a symlink would not match its target.
  std::filesystem::path out = std::filesystem::canonical(dir, ec);
  if (ec) throw io_error_from_errno(ec.value(), context);
  return out;
}

bool same_dir(const std::filesystem::path& a, const std::filesystem::path& b) {
  return lpath::path_components_equal(a.native(), b.native());
}

// Also true for equal directories: path_below then gives an empty remainder, which is still a
// value.
bool encloses(const std::filesystem::path& outer, const std::filesystem::path& inner) {
  return path_below(inner.native(), outer.native()).has_value();
}

// Why a remainder taken from a stored root cannot name a directory below a project, or
// nullopt when it can.
std::optional<std::string> bad_remainder(std::string_view rest) {
  if (rest.empty()) return "empty relative path";
  // Joined with operator/, an absolute right side would replace the project directory altogether.
  if (rest.front() == '/') return "absolute path";
  size_t start = 0;
  // "a//b" fails at its second part, which is empty, and "a/" fails because the text after the
  // last slash counts as a part too. A single "." passes, since it stays in the same directory.
  while (true) {
    size_t end = rest.find('/', start);
    std::string_view part = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty()) return "empty path component";
    if (part == "..") return "parent directory component";
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Paths

std::optional<std::string_view> path_below(std::string_view path, std::string_view dir) {
  // Whole components are compared, so "/ab" is not below "/a", while "/a/b/c" below "/a" gives
  // "b/c". The result is a view into `path`, valid as long as the caller's text, and empty when
  // both name the same directory.
  if (lpath::path_has_root(path) != lpath::path_has_root(dir)) return std::nullopt;
  // Component runs as path_key defines them: separators repeat freely, "." after one is skipped.
  auto next = [](std::string_view s, size_t& i) -> std::optional<std::string_view> {
    while (i < s.size()) {
      if (s[i] == '/') {
        ++i;
        continue;
      }
      size_t j = s.find('/', i);
      if (j == std::string_view::npos) j = s.size();
      std::string_view run = s.substr(i, j - i);
      // A "." at the very start is a component of its own, so "./a" and "a" differ, while "/a/./b"
      // and "/a/b" give the same runs.
      bool skip = run == "." && i > 0;
      i = j;
      if (!skip) return run;
    }
    return std::nullopt;
  };
  size_t pi = 0;
  size_t di = 0;
  // Running out of `path` first means that it lies above `dir`. For the directory "/" the loop
  // ends at once, so any absolute path is below it.
  while (auto d = next(dir, di)) {
    auto p = next(path, pi);
    if (!p || *p != *d) return std::nullopt;
  }
  while (pi < path.size() && path[pi] == '/') ++pi;
  return path.substr(pi);
}

// ---------------------------------------------------------------------------------------
// Project

Project Project::create(ProjectConfig config, std::filesystem::path dir, LogicalRoot identity,
                        std::optional<std::string_view> workspace_uri) {
  LogicalRootRegistry& registry = LogicalRootRegistry::get();
  // A path identity has no URI to split, so the project is its own repository root and config.uri
  // stays as it came.
  if (std::holds_alternative<LogicalRoot::ProjectPath>(identity.value())) {
    LogicalRootRef root = registry.intern(std::move(identity));
    return Project{std::move(config), std::move(dir), root, root};
  }
  const auto* uri = std::get_if<LogicalRoot::ProjectUri>(&identity.value());
  if (uri == nullptr) fatal(fmt::format("Project identity must be a project root: {}", identity.display()));

  std::string n = lpath::normalize_dir_uri(uri->uri);
  std::string r = n;
  // With the first colon turned into a slash, "h/o/r:sub" and "h/o/r/sub" compare alike against a
  // workspace URI "h/o/r".
  if (size_t c = r.find(':'); c != std::string::npos) r[c] = '/';

  // `s` is the length of the repository part of `n`; left at n.size(), the project is the
  // repository itself. The branches below try the workspace URI first, then a colon in the URI,
  // then the names of the directory.
  size_t s = n.size();
  const size_t first_slash = n.find('/');
  // The prefix must end at a slash or at the end of the text, or "h/o/r2" would pass as part of
  // "h/o/r". For "h/o/r:sub" this sets `n` to "h/o/r/sub" and s to 5; the colon is put back
  // further down.
  if (workspace_uri && r.starts_with(*workspace_uri) &&
      (r.size() == workspace_uri->size() || r[workspace_uri->size()] == '/')) {
    n = r;
    s = workspace_uri->size();
  } else if (size_t colon = first_slash == std::string::npos ? std::string::npos : n.find(':', first_slash);
             colon != std::string::npos) {
    // The search began at the first slash, so a colon in front of it is not taken for the
    // separator.
    s = colon;
  } else {
    // Match the URI's trailing names against the directory's, keeping at least three
    // components (host, owner, name) for the repository.
    std::filesystem::path d = dir;
    // For "h/o/r/a/b" at /w/x/a/b, "b" matches and s drops from 9 to 7, then "a" matches and s
    // drops to 5. The next cut would leave "h/o", which has fewer than two slashes, so the loop
    // stops with the repository "h/o/r".
    while (s > 0) {
      size_t k = n.rfind('/', s - 1);
      if (k == std::string::npos) break;
      if (std::count(n.begin(), n.begin() + static_cast<std::ptrdiff_t>(k), '/') < 2) break;
      const std::string name = d.filename().native();
      if (!utf8_valid(name) || name != std::string_view(n).substr(k + 1, s - k - 1)) break;
      s = k;
      std::filesystem::path parent = d.parent_path();
      if (parent == d) break;
      d = std::move(parent);
    }
    if (s < n.size())
      log::warn(kWorkspaceLog, "Derived repo uri {} for project at {} by matching parent dirs", n.substr(0, s), path_text(dir));
  }
  // The root is interned under this text, so both spellings of a project have to end up with the
  // colon here.
  if (s < n.size() && n[s] == '/') n[s] = ':';

  LogicalRootRef root = registry.intern(LogicalRoot::project_uri(n));
  LogicalRootRef repo_root = s == n.size() ? root : registry.intern(LogicalRoot::project_uri(n.substr(0, s)));
  // `n` is moved last, after the repository prefix has been cut from it. save() then writes this
  // settled form of the URI.
  config.uri = std::move(n);
  return Project{std::move(config), std::move(dir), root, repo_root};
}

std::string Project::profile_uri() const {
  if (const std::string* uri = uri_of(root)) return *uri;
  return fmt::format("local:{}", path_text(dir));
}

void Project::save() const {
  const std::filesystem::path vorn_dir = dir / ".vorn";
  std::error_code ec;
  // An existing directory is no error for create_directories, so saving again gets through.
  std::filesystem::create_directories(vorn_dir, ec);
  if (ec) {
    IoError cause = io_error_from_errno(ec.value(), path_text(vorn_dir));
    throw Error("Failed to create .vorn directory", std::make_exception_ptr(cause));
  }
  const std::filesystem::path file = vorn_dir / "config.yaml";
  VornConfig{config}.save(file);
  log::info(kWorkspaceLog, "Saved config: {}", path_text(file));
}

bool dir_has_project(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path d = std::filesystem::canonical(dir, ec);
  // A directory that cannot be resolved is searched by the text it was given.
  if (ec) d = dir;
  // The file test comes before the stop, so the topmost directory is looked at as well. The file
  // system root is its own parent, which ends the walk.
  for (std::filesystem::path p = d;; p = p.parent_path()) {
    if (has_project_file(p)) return true;
    if (p == p.parent_path() || p.empty()) break;
  }
  // A git worktree is enough without a config, because Workspace::create can infer a project from
  // it.
  return GitWorktree::create(d, CiMeta{}).has_value();
}

// ---------------------------------------------------------------------------------------
// Discovery and registration

Workspace Workspace::create(const std::filesystem::path& start_dir, const CiMeta& ci) {
  // Project::create reaches the registry through get(), so it is initialised before the first
  // project is built.
  LogicalRootRegistry& registry = LogicalRootRegistry::init();
  const std::filesystem::path start =
      canonical_or_throw(start_dir, fmt::format("Cannot resolve start dir {}", path_text(start_dir)));
  std::optional<GitWorktree> worktree = GitWorktree::create(start, ci);
  // The list runs from `start` upwards, which makes its front the nearest project.
  std::vector<ProjectRef> found = load_projects_impl(start, {}, worktree);

  ProjectRef current;
  if (found.empty()) {
    // Outside git the inferred project is `start` itself, known by its path. Inside git it spans
    // the whole worktree under the worktree's URI, even when `start` is a directory further down.
    if (!worktree) {
      current = std::make_shared<const Project>(
          Project::create(ProjectConfig{}, start, LogicalRoot::project_path(start), std::nullopt));
    } else {
      current = std::make_shared<const Project>(Project::create(ProjectConfig::create(worktree->project_uri),
                                                                worktree->root,
                                                                LogicalRoot::project_uri(worktree->project_uri),
                                                                worktree->project_uri));
    }
    log::info(kWorkspaceLog, "No .vorn/config.yaml in {}, running with inferred project root {} (use `qk init` to persist)",
              path_text(start), current->root.display());
    found.push_back(current);
  } else {
    current = found.front();
  }

  // A project at or above the repository root covers it already, and so does the one inferred from
  // git above. If a repository at /w has a config in /w/sub alone, files elsewhere in /w would
  // belong to no project, so one for /w is added.
  if (worktree && std::none_of(found.begin(), found.end(),
                               [&](const ProjectRef& p) { return encloses(p->dir, worktree->root); })) {
    log::warn(kWorkspaceLog, "No .vorn/config.yaml in repo root {}; instrumenting the entire repo (add one to configure)",
              path_text(worktree->root));
    // A configured URI may differ from the worktree's. The current project's repository URI goes
    // first, so that the added project is named after the same repository.
    const std::string* repo_uri = uri_of(current->repo_root);
    std::string uri = repo_uri != nullptr ? *repo_uri : worktree->project_uri;
    found.push_back(std::make_shared<const Project>(Project::create(
        ProjectConfig::create(uri), worktree->root, LogicalRoot::project_uri(uri), worktree->project_uri)));
  }

  Workspace ws;
  // The calls above still read the worktree's root and URI, so it is moved out only at this point.
  ws.git_worktree = std::move(worktree);
  ws.current_project = std::move(current);
  // With "/" registered, resolve_path finds a match for any absolute path.
  ws.external_dirs.emplace(registry.fs_root(), "/");
  for (ProjectRef& p : found) ws.add_project_inner(std::move(p));
  return ws;
}

std::vector<ProjectRef> Workspace::load_projects_impl(const std::filesystem::path& dir,
                                                      const std::vector<ProjectRef>& known,
                                                      const std::optional<GitWorktree>& worktree) {
  std::vector<ProjectRef> out;
  for (std::filesystem::path d = dir;; d = d.parent_path()) {
    const std::filesystem::path file = d / ".vorn/config.yaml";
    if (has_project_file(d)) {
      std::optional<VornConfig> config;
      try {
        config = yaml::rich_yaml::from_file<VornConfig>(file).value;
      } catch (const yaml::Error& e) {
        // A config that fails to parse is left out and the walk goes on, so a project further up
        // may take this directory in.
        log::warn(kWorkspaceLog, "Error reading config file: {}", e);
      }
      if (config) {
        const std::filesystem::path canon =
            canonical_or_throw(d, fmt::format("Cannot resolve project dir {}", path_text(d)));
        std::optional<std::string> configured;
        if (config->project.uri) {
          // A URI that normalises to nothing counts as not configured, and the identity is then
          // derived from the directory.
          std::string n = lpath::normalize_dir_uri(*config->project.uri);
          if (!n.empty()) configured = std::move(n);
        }
        const bool inside = worktree && encloses(worktree->root, canon);
        std::optional<lpath::WorkspacePair> pair;
        // The walk can climb past the repository root. A project up there gets neither this pair
        // nor `ws_uri`, since the worktree's URI does not apply to it.
        if (inside) pair = lpath::WorkspacePair{worktree->root, worktree->project_uri};
        LogicalRoot derived = LogicalRoot::new_from_project_dir(canon, pair);
        const auto* derived_uri = std::get_if<LogicalRoot::ProjectUri>(&derived.value());

        std::optional<LogicalRoot> identity;
        if (!configured) {
          if (derived_uri != nullptr)
            log::warn(kWorkspaceLog, "Empty project uri in {}, initializing as {}", path_text(file), derived_uri->uri);
          // derived_uri points into `derived`, so it has to be read before this move.
          identity = std::move(derived);
        } else {
          if (derived_uri != nullptr) {
            auto slashed = [](std::string s) {
              if (size_t c = s.find(':'); c != std::string::npos) s[c] = '/';
              return s;
            };
            // A mismatch is only logged: the configured URI stays the identity. "h/o/r:sub"
            // against "h/o/r/sub" is no mismatch, as the first colon counts as a slash.
            if (slashed(*configured) != slashed(derived_uri->uri))
              log::warn(kWorkspaceLog, "Unexpected project uri in {}: {}, should be {}", path_text(file), *configured,
                        derived_uri->uri);
          }
          identity = LogicalRoot::project_uri(*configured);
        }
        std::optional<std::string_view> ws_uri;
        if (inside) ws_uri = worktree->project_uri;
        auto project = std::make_shared<const Project>(
            Project::create(std::move(config->project), canon, std::move(*identity), ws_uri));
        // Drops exact repeats, with the same root and the same directory. A project that shares
        // just one of the two stays in the list, so that add_project_inner can refuse it with an
        // error.
        const bool already = std::any_of(known.begin(), known.end(), [&](const ProjectRef& k) {
          return k->root == project->root && same_dir(k->dir, project->dir);
        });
        if (!already) out.push_back(std::move(project));
      }
    }
    if (d == d.parent_path() || d.empty()) break;
  }
  return out;
}

void Workspace::add_project_inner(ProjectRef project) {
  // Both checks run before anything changes, so a refused project leaves the workspace as it was.
  // Registering the same root and directory again does nothing.
  if (auto it = projects_by_root.find(project->root); it != projects_by_root.end()) {
    if (same_dir(it->second->dir, project->dir)) return;
    throw IoError(IoErrorKind::Other,
                  fmt::format("Duplicate project URI {} at {}; already registered at {}. Two dirs cannot share one "
                              "project uri - fix the .vorn/config.yaml of one of them",
                              project->root.display(), path_text(project->dir), path_text(it->second->dir)));
  }
  // A directory reached under a second root (a stored ProjectPath root naming a project
  // directory, say) would give its files two logical paths.
  for (const ProjectRef& p : projects) {
    if (same_dir(p->dir, project->dir))
      throw IoError(IoErrorKind::Other, fmt::format("Cannot register {} at {}: the directory is already registered as {}",
                                                    project->root.display(), path_text(project->dir), p->root.display()));
  }
  projects_by_root.emplace(project->root, project);
  // Inserting before the first project that encloses the new one keeps inner directories ahead of
  // outer ones. With [/w/a, /w] registered, /w/a/b goes to the front and /w/c goes between the
  // two.
  auto pos = std::find_if(projects.begin(), projects.end(),
                          [&](const ProjectRef& p) { return encloses(p->dir, project->dir); });
  if (pos == projects.end()) {
    log::debug(kWorkspaceLog, "Adding project source root: {} at {}", project->root.display(), path_text(project->dir));
    projects.push_back(std::move(project));
  } else {
    log::debug(kWorkspaceLog, "Adding project {} before existing project {}", path_text(project->dir), path_text((*pos)->dir));
    projects.insert(pos, std::move(project));
  }
}

// The count covers projects that were not registered before the call. An IoError from a clash
// passes to the caller, and projects added ahead of it stay registered.
size_t Workspace::load_projects(const std::filesystem::path& dir) {
  std::vector<ProjectRef> found = load_projects_impl(dir, projects, git_worktree);
  for (const ProjectRef& p : found) add_project_inner(p);
  return found.size();
}

// Tries to make a stored root usable on this machine, in a way that depends on its kind. IoErrors
// from loading and registering are logged and answered with false.
bool Workspace::ensure_root(LogicalRootRef root, std::string_view rel_path) {
  if (projects_by_root.contains(root)) return true;
  const LogicalRoot::Value& value = root->value();

  if (const auto* ext = std::get_if<LogicalRoot::External>(&value)) {
    // A stored root is outside data: a relative directory maps to nothing here.
    if (!lpath::path_has_root(ext->path.native())) {
      log::warn(kWorkspaceLog, "External root {} is not an absolute path", root.display());
      return false;
    }
    // resolve_path is fatal on a relative path, hence the check above. When a project or a
    // narrower external directory already holds the path, no new entry is made.
    if (resolve_path(ext->path.native()).root != LogicalRootRegistry::get().fs_root()) return true;
    ensure_external_dir(ext->path);
    return true;
  }
  if (std::holds_alternative<LogicalRoot::Named>(value)) return true;

  if (const auto* pp = std::get_if<LogicalRoot::ProjectPath>(&value)) {
    std::error_code ec;
    if (!std::filesystem::is_directory(pp->path, ec)) {
      log::warn(kWorkspaceLog, "Path project {} does not exist on this machine", path_text(pp->path));
      return false;
    }
    try {
      // This throws when the directory is already registered under another root, since its files
      // would then have two logical paths.
      add_project_inner(std::make_shared<const Project>(
          Project::create(ProjectConfig{}, pp->path, LogicalRoot::project_path(pp->path), std::nullopt)));
    } catch (const IoError& e) {
      log::error(kWorkspaceLog, "Cannot register path project: {}", e);
      return false;
    }
    return projects_by_root.contains(root);
  }

  const std::string& u = std::get<LogicalRoot::ProjectUri>(value).uri;
  // With u = "h/o/r:sub", rel_path "x" and a project "h/o/r" at /w, `t` is "h/o/r:sub/x" and the
  // remainder "sub/x". The search then starts in /w/sub/x and climbs, so it passes the config in
  // /w/sub.
  const std::string t = rel_path.empty() ? u : fmt::format("{}/{}", u, utf8_lossy(rel_path));
  for (const ProjectRef& p : projects) {
    const std::string* pu = uri_of(p->root);
    if (pu == nullptr || !t.starts_with(*pu)) continue;
    // Without the separator test "h/o/r2" would be taken for a part of "h/o/r". Such a near match
    // is logged and the loop goes on to the next project.
    if (t.size() > pu->size() && (t[pu->size()] == ':' || t[pu->size()] == '/')) {
      const std::string_view rest = std::string_view(t).substr(pu->size() + 1);
      // Nothing is read from this path until the remainder has passed bad_remainder.
      const std::filesystem::path dir = p->dir / rest;
      // The remainder comes from a stored baseline: it must stay below the project.
      if (std::optional<std::string> why = bad_remainder(rest)) {
        log::error(kWorkspaceLog, "Cannot load project at {}: {}", path_text(dir), fmt::format("{} {}", *why, debug_str(rest)));
        return false;
      }
      std::vector<ProjectRef> found;
      try {
        found = load_projects_impl(dir, projects, git_worktree);
      } catch (const IoError& e) {
        log::error(kWorkspaceLog, "Cannot load project at {}: {}", path_text(dir), e);
        return false;
      }
      if (found.empty()) log::error(kWorkspaceLog, "No project found at {}", path_text(dir));
      // Registering changes the list that the outer loop is walking, so each way out from here
      // returns and `p` and `pu` are not used again.
      for (ProjectRef& f : found) {
        try {
          add_project_inner(std::move(f));
        } catch (const IoError& e) {
          log::error(kWorkspaceLog, "Cannot register project: {}", e);
          return false;
        }
      }
      // The configs found may name other URIs than the one asked for, so the answer comes from
      // looking up the root itself.
      return projects_by_root.contains(root);
    }
    log::warn(kWorkspaceLog, "Unexpected parent for project uri {}: {}", t, *pu);
  }
  log::warn(kWorkspaceLog, "Cannot find parent project for {}", t);
  return false;
}

void Workspace::ensure_dir_in_project(const std::filesystem::path& dir) {
  LogicalRootRef fs_root = LogicalRootRegistry::get().fs_root();
  // Getting the file system root back means that no project and no narrower external directory
  // holds `dir`. The same question is asked again after loading, which may have registered one.
  if (resolve_path(dir.native()).root != fs_root) return;
  load_projects(dir);
  if (resolve_path(dir.native()).root->is_project()) return;

  std::optional<Project> project;
  // In git the project is registered at the worktree's root, which may lie above `dir`, so later
  // directories of the same repository resolve to it.
  if (std::optional<GitWorktree> wt = GitWorktree::create(dir, CiMeta{})) {
    LogicalRoot identity =
        LogicalRoot::new_from_project_dir(wt->root, lpath::WorkspacePair{wt->root, wt->project_uri});
    project = Project::create(ProjectConfig::create(wt->project_uri), wt->root, std::move(identity), wt->project_uri);
  } else {
    project = Project::create(ProjectConfig{}, dir, LogicalRoot::project_path(dir), std::nullopt);
  }
  log::info(kWorkspaceLog, "Source dir {} has no project config; registered {}", path_text(dir), project->root.display());
  add_project_inner(std::make_shared<const Project>(std::move(*project)));
}

LogicalRootRef Workspace::ensure_external_dir(std::filesystem::path dir) {
  // The root is built from `dir` before `dir` is moved into the map. An entry that already exists
  // keeps its directory.
  LogicalRootRef root = LogicalRootRegistry::get().intern(LogicalRoot::external(dir));
  external_dirs.try_emplace(root, std::move(dir));
  return root;
}

// ---------------------------------------------------------------------------------------
// Lookups

lpath::LogicalPath Workspace::resolve_path(std::string_view path) const {
  std::optional<lpath::LogicalPath> best;
  // Inner projects come first in the list, so the first hit is the innermost one and the loop can
  // stop.
  for (const ProjectRef& p : projects) {
    if (auto rest = path_below(path, p->dir.native())) {
      best = lpath::LogicalPath{p->root, *rest};
      break;
    }
  }
  for (const auto& [root, dir] : external_dirs) {
    auto rest = path_below(path, dir.native());
    // A shorter remainder means a deeper directory. For /w/a/x a project at /w/a leaves "x", 1
    // character, and beats "/" with "w/a/x", 5 characters. On a tie the project wins, because the
    // comparison is strict.
    if (rest && (!best || rest->size() < best->rel_path.size())) best = lpath::LogicalPath{root, *rest};
  }
  if (!best) fatal(fmt::format("resolve_path requires an absolute path: {}", utf8_lossy(path)));
  return *best;
}

std::optional<std::pair<ProjectRef, std::string_view>> Workspace::resolve_project_path(std::string_view path) const {
  lpath::LogicalPath lp = resolve_path(path);
  auto it = projects_by_root.find(lp.root);
  // The path lies in an external directory, which has no project to return.
  if (it == projects_by_root.end()) return std::nullopt;
  return std::make_pair(it->second, lp.rel_path);
}

std::optional<std::filesystem::path> Workspace::get_lpath(LogicalRootRef root) const {
  if (auto it = projects_by_root.find(root); it != projects_by_root.end()) return it->second->dir;
  if (auto it = external_dirs.find(root); it != external_dirs.end()) return it->second;
  return std::nullopt;
}

std::optional<std::filesystem::path> Workspace::try_abs_path(const lpath::LogicalPath& path) const {
  std::optional<std::filesystem::path> dir = get_lpath(path.root);
  if (!dir) return std::nullopt;
  // Joining an empty path would add a trailing slash, turning "/w" into "/w/".
  if (path.rel_path.empty()) return dir;
  return *dir / path.rel_path;
}

std::filesystem::path Workspace::abs_path(const lpath::LogicalPath& path) const {
  std::optional<std::filesystem::path> p = try_abs_path(path);
  // The root must be registered before this call, for example through ensure_root; try_abs_path is
  // the variant for roots that may be absent.
  if (!p)
    fatal(fmt::format("LogicalRoot {} not found in worktree (rel_path={})", path.root.display(),
                      utf8_lossy(path.rel_path)));
  return std::move(*p);
}

bool Workspace::should_instrument_python_root(LogicalRootRef root) const {
  auto it = projects_by_root.find(root);
  // Roots that are not registered as projects, external directories among them, give false.
  return it != projects_by_root.end() && !it->second->config.disable_python;
}

}  // namespace vorn::env
