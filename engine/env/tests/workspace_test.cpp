// Workspace discovery, project identities and path mapping, on real directories and
// repositories.
#include "env/workspace.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/log.h"
#include "env_fixture.h"

namespace vorn::env {
namespace {

using lpath::LogicalRoot;
using lpath::LogicalRootRef;
using lpath::LogicalRootRegistry;
using testing::GitCli;
using testing::TempDir;

// Uses init() rather than get(), so a test may call this before a workspace exists. The tests call
// init() many times, so it has to accept a registry that is already there.
LogicalRootRef intern(LogicalRoot root) { return LogicalRootRegistry::init().intern(std::move(root)); }
LogicalRootRef uri_root(const std::string& uri) { return intern(LogicalRoot::project_uri(uri)); }

// Matches the level and the whole text, so a message with extra words around the expected text
// does not count.
bool has_message(const log::CaptureSink& logs, log::Level level, const std::string& text) {
  for (const log::Record& r : logs.records())
    if (r.level == level && r.message == text) return true;
  return false;
}

// Writes the body as given, without checking it as YAML; some tests pass malformed text on
// purpose.
void project_file(const std::filesystem::path& dir, const std::string& body) {
  testing::write_file(dir / ".vorn/config.yaml", body);
}

// Keeps the order of ws.projects, so comparing the result also checks discovery order: the project
// nearest the start directory comes first.
std::vector<std::filesystem::path> dirs(const Workspace& ws) {
  std::vector<std::filesystem::path> out;
  for (const ProjectRef& p : ws.projects) out.push_back(p->dir);
  return out;
}

TEST(Project, CreateSplitsTheRepositoryPart) {
  // Project::create runs before the first uri_root() call in the loop, so the registry is set up
  // here.
  LogicalRootRegistry::init();
  struct Case {
    const char* label;
    std::string uri;
    std::filesystem::path dir;
    // When empty, no enclosing workspace is known and the repository part has to be worked out
    // from the directory names.
    std::optional<std::string_view> workspace_uri;
    // Expected canonical form: the repository part, then ":" and the path below it if there is
    // one.
    std::string root;
    std::string repo_root;
  };
  // Without a workspace URI, trailing URI components are matched against trailing directory names.
  // For forge/team/app/libs/core at /x/libs/core, "core" and "libs" match and "app" does not match
  // "x", so the split falls after app. At /x/other/core only "core" matches, giving
  // forge/team/app/libs:core. For forge/team/app at /x/team/app two names match, yet three
  // components stay in the repository part. A workspace prefix counts only up to a separator, so
  // forge/team/application is not below forge/team/app.
  const Case cases[] = {
      {"workspace itself", "forge/team/app", "/x/app", "forge/team/app", "forge/team/app", "forge/team/app"},
      {"slash below workspace", "forge/team/app/libs/core", "/x/app/libs/core", "forge/team/app",
       "forge/team/app:libs/core", "forge/team/app"},
      {"colon below workspace", "forge/team/app:libs/core", "/x/elsewhere", "forge/team/app",
       "forge/team/app:libs/core", "forge/team/app"},
      {"scheme and .git", "https://forge/team/app.git", "/x/app", "forge/team/app", "forge/team/app",
       "forge/team/app"},
      {"colon without workspace", "forge/team/app:libs", "/x/y", std::nullopt, "forge/team/app:libs",
       "forge/team/app"},
      {"matched parents", "forge/team/app/libs/core", "/x/libs/core", std::nullopt, "forge/team/app:libs/core",
       "forge/team/app"},
      {"one parent matches", "forge/team/app/libs/core", "/x/other/core", std::nullopt, "forge/team/app/libs:core",
       "forge/team/app/libs"},
      {"three components kept", "forge/team/app", "/x/team/app", std::nullopt, "forge/team/app", "forge/team/app"},
      {"workspace not a prefix", "other/org/lib/sub", "/x/sub", "forge/team/app", "other/org/lib:sub",
       "other/org/lib"},
      {"workspace prefix without separator", "forge/team/application", "/x/q", "forge/team/app",
       "forge/team/application", "forge/team/application"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The config and the identity both start from the raw URI; the checks below show that both end
    // up canonical.
    Project p = Project::create(ProjectConfig::create(c.uri), c.dir, LogicalRoot::project_uri(c.uri), c.workspace_uri);
    EXPECT_EQ(p.root, uri_root(c.root));
    EXPECT_EQ(p.repo_root, uri_root(c.repo_root));
    EXPECT_EQ(p.config.uri, std::optional<std::string>(c.root));
    EXPECT_EQ(p.profile_uri(), c.root);
  }

  // A split found by matching directory names is an inference, so it has to be logged as a
  // warning. The sink must exist before the call that logs.
  log::CaptureSink logs;
  Project::create(ProjectConfig{}, "/x/libs/core", LogicalRoot::project_uri("forge/team/app/libs/core"), std::nullopt);
  EXPECT_TRUE(has_message(logs, log::Level::Warning,
                          "Derived repo uri forge/team/app for project at /x/libs/core by matching parent dirs"));

  // A path identity has no repository part to split off: both roots are the same, the profile URI
  // is the path behind "local:", and no URI is put into the config.
  Project path = Project::create(ProjectConfig{}, "/x/p", LogicalRoot::project_path("/x/p"), std::nullopt);
  EXPECT_EQ(path.root, intern(LogicalRoot::project_path("/x/p")));
  EXPECT_EQ(path.repo_root, path.root);
  EXPECT_EQ(path.profile_uri(), "local:/x/p");
  EXPECT_FALSE(path.config.uri);
}

TEST(ProjectDeathTest, IdentityMustBeAProjectRoot) {
  LogicalRootRegistry::init();
  // A wrong kind of root ends the process instead of throwing. EXPECT_DEATH runs the call in a
  // child process and looks for the text in its stderr.
  EXPECT_DEATH(Project::create(ProjectConfig{}, "/x", LogicalRoot::named(), std::nullopt),
               "Project identity must be a project root: Named");
}

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override { LogicalRootRegistry::init(); }  // tests may build projects first
  Workspace create(const std::filesystem::path& start) { return Workspace::create(start, CiMeta{}); }

  // Must stay above cli, whose initialiser reads tmp.path(); members are initialised in
  // declaration order.
  TempDir tmp;
  GitCli cli{tmp.path() / "home"};
};

TEST_F(WorkspaceTest, OutsideGitWithoutProjectFileInfersAPathProject) {
  const auto start = tmp.path() / "work";
  std::filesystem::create_directories(start);
  log::CaptureSink logs;
  Workspace ws = create(start);
  ASSERT_EQ(ws.projects.size(), 1u);
  // The current project is the same shared object as the list entry, not an equal copy.
  EXPECT_EQ(ws.current_project, ws.projects[0]);
  // With neither a project file nor a remote to name the project, the start directory itself
  // becomes its identity.
  EXPECT_EQ(ws.current_project->profile_uri(), "local:" + start.string());
  EXPECT_FALSE(ws.git_worktree);
  EXPECT_TRUE(has_message(logs, log::Level::Info,
                          fmt::format("No .vorn/config.yaml in {}, running with inferred project root ProjectPath({}) "
                                      "(use `qk init` to persist)",
                                      start.string(), start.string())));
}

TEST_F(WorkspaceTest, RepositoryWithoutProjectFileIsOneProject) {
  const auto repo = tmp.path() / "app";
  // The scp-like remote is normalised to forge.example/team/app: the user and ".git" go, and the
  // colon becomes a slash.
  cli.init(repo, "git@forge.example:team/app.git");
  // Starting three levels down shows that the project is placed at the repository root and not at
  // the start directory.
  std::filesystem::create_directories(repo / "a/b/c");
  Workspace ws = create(repo / "a/b/c");
  ASSERT_EQ(ws.projects.size(), 1u);
  EXPECT_EQ(ws.current_project->dir, repo);
  EXPECT_EQ(ws.current_project->root, uri_root("forge.example/team/app"));
  // The URI derived from the remote is filled into the config even though no file was read.
  EXPECT_EQ(ws.current_project->config.uri, std::optional<std::string>("forge.example/team/app"));
  ASSERT_TRUE(ws.git_worktree);
  EXPECT_EQ(ws.git_worktree->root, repo);
}

TEST_F(WorkspaceTest, SubdirectoryProjectAddsTheRepositoryRoot) {
  const auto repo = tmp.path() / "app";
  cli.init(repo, "https://forge.example/team/app");
  const auto core = repo / "libs/core";
  // The file has no URI, so one is built from the remote and the relative path libs/core. The
  // timezone proves that the rest of the file is still used.
  project_file(core, "project:\n  timezone: CET\n");
  log::CaptureSink logs;
  Workspace ws = create(core);
  EXPECT_EQ(ws.current_project->dir, core);
  EXPECT_EQ(ws.current_project->root, uri_root("forge.example/team/app:libs/core"));
  EXPECT_EQ(ws.current_project->repo_root, uri_root("forge.example/team/app"));
  EXPECT_EQ(ws.current_project->config.timezone, "CET");
  // The repository root is added after the inner project although it has no project file of its
  // own.
  EXPECT_EQ(dirs(ws), (std::vector<std::filesystem::path>{core, repo}));
  EXPECT_EQ(ws.projects[1]->root, uri_root("forge.example/team/app"));
  EXPECT_TRUE(has_message(logs, log::Level::Warning,
                          fmt::format("Empty project uri in {}, initializing as forge.example/team/app:libs/core",
                                      (core / ".vorn/config.yaml").string())));
  EXPECT_TRUE(has_message(logs, log::Level::Warning,
                          fmt::format("No .vorn/config.yaml in repo root {}; instrumenting the entire repo (add one "
                                      "to configure)",
                                      repo.string())));

  // Paths map to the deepest project, and back.
  const std::string file = (core / "pkg/mod.py").string();
  lpath::LogicalPath lp = ws.resolve_path(file);
  EXPECT_EQ(lp.root, ws.current_project->root);
  EXPECT_EQ(lp.rel_path, "pkg/mod.py");
  // abs_path() undoes resolve_path(): the root gives back its directory and the relative path is
  // appended.
  EXPECT_EQ(ws.abs_path(lp), core / "pkg/mod.py");
  const std::string setup = (repo / "setup.py").string();  // the result borrows from it
  // setup.py is outside libs/core, so the outer project takes it and the relative path is counted
  // from the repository root.
  auto in_repo = ws.resolve_project_path(setup);
  ASSERT_TRUE(in_repo);
  EXPECT_EQ(in_repo->first->dir, repo);
  EXPECT_EQ(in_repo->second, "setup.py");
}

TEST_F(WorkspaceTest, NestedProjectsAndConfiguredUris) {
  const auto repo = tmp.path() / "app";
  cli.init(repo, "https://forge/team/app");
  project_file(repo, "project:\n  uri: forge/team/app\n");
  // A configured URI with "/" below the worktree is canonicalised with ":".
  project_file(repo / "libs/core", "project:\n  uri: forge/team/app/libs/core\n  disable_python: true\n");
  log::CaptureSink logs;
  Workspace ws = create(repo / "libs/core");
  EXPECT_EQ(dirs(ws), (std::vector<std::filesystem::path>{repo / "libs/core", repo}));
  EXPECT_EQ(ws.current_project->root, uri_root("forge/team/app:libs/core"));
  EXPECT_EQ(ws.current_project->config.uri, std::optional<std::string>("forge/team/app:libs/core"));
  // The index [0] is evaluated only when the check fails, that is when at least one warning
  // exists, so an empty list is not indexed.
  EXPECT_TRUE(logs.messages(log::Level::Warning).empty()) << logs.messages(log::Level::Warning)[0];
  // disable_python applies to the project that sets it. The outer project stays enabled, and the
  // file system root, which is no project, is refused.
  EXPECT_FALSE(ws.should_instrument_python_root(ws.current_project->root));
  EXPECT_TRUE(ws.should_instrument_python_root(ws.projects[1]->root));
  EXPECT_FALSE(ws.should_instrument_python_root(LogicalRootRegistry::get().fs_root()));

  // A configured URI that disagrees with the directory is kept, with a warning.
  project_file(repo / "tools", "project:\n  uri: forge/team/app/elsewhere\n");
  log::CaptureSink more;
  // The result counts newly added projects: tools is new, while the repository root above it is
  // already registered, so 1.
  EXPECT_EQ(ws.load_projects(repo / "tools"), 1u);
  // The configured name wins over the directory name, but is still put into ":" form.
  EXPECT_EQ(ws.projects_by_root.count(uri_root("forge/team/app:elsewhere")), 1u);
  EXPECT_TRUE(has_message(more, log::Level::Warning,
                          fmt::format("Unexpected project uri in {}: forge/team/app/elsewhere, should be "
                                      "forge/team/app:tools",
                                      (repo / "tools/.vorn/config.yaml").string())));
  // Found again: nothing new.
  EXPECT_EQ(ws.load_projects(repo / "libs/core"), 0u);
}

TEST_F(WorkspaceTest, MalformedProjectFileIsSkipped) {
  const auto outer = tmp.path() / "outer";
  project_file(outer, "project:\n  uri: u.example/o/outer\n");
  // The unclosed bracket makes the YAML unparsable, so the file exists but gives no project.
  project_file(outer / "inner", "project: [unclosed\n");
  log::CaptureSink logs;
  Workspace ws = create(outer / "inner");
  // Discovery does not stop at the broken file; it goes on upwards and finds the outer project.
  EXPECT_EQ(dirs(ws), (std::vector<std::filesystem::path>{outer}));
  const auto warnings = logs.messages(log::Level::Warning);
  // Only the prefix is compared, since the rest of the message varies with the path and the
  // parser. The count of 1 checks that the bad file is reported once.
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](const std::string& m) { return m.starts_with("Error reading config file: "); }),
            1);
}

TEST_F(WorkspaceTest, DuplicateUriFails) {
  const auto outer = tmp.path() / "outer";
  project_file(outer, "project:\n  uri: u.example/o/same\n");
  project_file(outer / "inner", "project:\n  uri: u.example/o/same\n");
  try {
    create(outer / "inner");
    FAIL() << "created";
  } catch (const IoError& e) {
    EXPECT_EQ(e.code(), IoErrorKind::Other);
    // Discovery goes from the inside out, so inner is registered first and outer is the one
    // refused.
    EXPECT_EQ(e.message(), fmt::format("Duplicate project URI ProjectUri(u.example/o/same) at {}; already registered at "
                                       "{}. Two dirs cannot share one project uri - fix the .vorn/config.yaml of one of "
                                       "them",
                                       outer.string(), (outer / "inner").string()));
  }
}

TEST_F(WorkspaceTest, ResolvePathPrefersDeeperExternalDirs) {
  const auto start = tmp.path() / "proj";
  project_file(start, "project:\n  uri: u.example/o/proj\n");
  Workspace ws = create(start);
  LogicalRootRef fs = LogicalRootRegistry::get().fs_root();
  // Before any external directory is registered, the path falls back to the file system root, and
  // its relative path has no leading slash.
  lpath::LogicalPath os = ws.resolve_path("/usr/lib/python3/os.py");
  EXPECT_EQ(os.root, fs);
  EXPECT_EQ(os.rel_path, "usr/lib/python3/os.py");
  LogicalRootRef lib = ws.ensure_external_dir("/usr/lib/python3");
  // A trailing slash must not produce a second root for the same directory.
  EXPECT_EQ(ws.ensure_external_dir("/usr/lib/python3/"), lib);
  // The same path now belongs to the deeper root, so the result of resolve_path() depends on what
  // has been registered so far.
  os = ws.resolve_path("/usr/lib/python3/os.py");
  EXPECT_EQ(os.root, lib);
  EXPECT_EQ(os.rel_path, "os.py");
  EXPECT_EQ(ws.resolve_path("/").rel_path, "");
  // External directories are not projects, so this lookup finds nothing although resolve_path()
  // gives a root.
  EXPECT_FALSE(ws.resolve_project_path("/usr/lib/python3/os.py"));

  // A virtual environment inside the project wins below itself; the project wins a tie.
  LogicalRootRef venv = ws.ensure_external_dir(start / ".venv");
  EXPECT_EQ(ws.resolve_path((start / ".venv/lib/x.py").string()).root, venv);
  EXPECT_EQ(ws.resolve_path((start / "x.py").string()).root, ws.current_project->root);
  EXPECT_EQ(ws.get_lpath(venv), start / ".venv");
  EXPECT_EQ(ws.try_abs_path({lib, "json/__init__.py"}), std::filesystem::path("/usr/lib/python3/json/__init__.py"));
  // The named root has no directory, so there is no absolute path to return.
  EXPECT_FALSE(ws.try_abs_path({LogicalRootRegistry::get().named_root(), "x"}));
}

TEST_F(WorkspaceTest, EnsureRootLoadsProjectsOnDemand) {
  const auto repo = tmp.path() / "app";
  cli.init(repo, "https://forge/team/app");
  project_file(repo / "libs/core", "project:\n  uri: forge/team/app:libs/core\n");
  // Discovery from the repository root does not look down into subdirectories, so libs/core stays
  // unloaded until a root asks for it.
  Workspace ws = create(repo);
  ASSERT_EQ(ws.projects.size(), 1u);
  LogicalRootRegistry& reg = LogicalRootRegistry::get();

  // The named root needs no directory, so there is nothing to load and the call succeeds.
  EXPECT_TRUE(ws.ensure_root(reg.named_root(), ""));
  // An external root carries its own path and is registered by this call; the next line reads the
  // directory back.
  EXPECT_TRUE(ws.ensure_root(intern(LogicalRoot::external("/usr/lib/python3")), ""));
  EXPECT_EQ(ws.get_lpath(intern(LogicalRoot::external("/usr/lib/python3"))), std::filesystem::path("/usr/lib/python3"));
  EXPECT_TRUE(ws.ensure_root(ws.current_project->root, ""));

  // A stored URI root below a known project: discovered from its directory.
  EXPECT_TRUE(ws.ensure_root(uri_root("forge/team/app:libs/core"), ""));
  // The directory comes from the known project forge/team/app at the repository root plus the part
  // after the colon, libs/core.
  EXPECT_EQ(ws.get_lpath(uri_root("forge/team/app:libs/core")), repo / "libs/core");
  {
    log::CaptureSink logs;
    // The parent project is known, so a directory can be worked out, but no project is there: an
    // error that names the directory.
    EXPECT_FALSE(ws.ensure_root(uri_root("forge/team/app:libs/gone"), ""));
    EXPECT_TRUE(has_message(logs, log::Level::Error, fmt::format("No project found at {}", (repo / "libs/gone").string())));
  }
  {
    log::CaptureSink logs;
    // No loaded project shares this repository part, so no directory can even be guessed, and the
    // result is only a warning.
    EXPECT_FALSE(ws.ensure_root(uri_root("other/org/lib"), ""));
    EXPECT_TRUE(has_message(logs, log::Level::Warning, "Cannot find parent project for other/org/lib"));
  }
  {
    log::CaptureSink logs;
    const auto gone = tmp.path() / "gone";
    EXPECT_FALSE(ws.ensure_root(intern(LogicalRoot::project_path(gone)), ""));
    EXPECT_TRUE(has_message(logs, log::Level::Warning,
                            fmt::format("Path project {} does not exist on this machine", gone.string())));
  }
  const auto local = tmp.path() / "local";
  std::filesystem::create_directories(local);
  // A path root needs just an existing directory; no project file is required.
  EXPECT_TRUE(ws.ensure_root(intern(LogicalRoot::project_path(local)), ""));
  EXPECT_EQ(ws.get_lpath(intern(LogicalRoot::project_path(local))), local);
}

// A stored root's relative path must stay below the project it names.
TEST_F(WorkspaceTest, EnsureRootRefusesEscapingRemainders) {
  const auto repo = tmp.path() / "app";
  cli.init(repo, "https://forge/team/app");
  // A project outside the repository that an escaping path would reach.
  project_file(tmp.path() / "victim", "project:\n  uri: forge/team/app:victim\n");
  Workspace ws = create(repo);
  struct Case {
    std::string uri;
    std::string rel;
    // The directory as it appears in the message, with its ".." and double slashes left in place.
    std::string shown_dir;
    std::string why;
  };
  // In the first case the remainder is victim/../../victim, which from the repository leads to the
  // sibling directory victim. That project exists and claims the requested URI, so the component
  // check has to refuse it. In the second, appending an absolute path with std::filesystem
  // replaces the base, giving /etc.
  const Case cases[] = {
      {"forge/team/app:victim", "../../victim", (repo / "victim/../../victim").string(),
       "parent directory component \"victim/../../victim\""},
      {"forge/team/app:/etc", "", "/etc", "absolute path \"/etc\""},
      {"forge/team/app:x", "a//b", (repo / "x/a//b").string(), "empty path component \"x/a//b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    log::CaptureSink logs;
    EXPECT_FALSE(ws.ensure_root(uri_root(c.uri), c.rel));
    // Comparing the whole list checks that each refusal logs exactly one error.
    EXPECT_EQ(logs.messages(log::Level::Error),
              std::vector<std::string>{fmt::format("Cannot load project at {}: {}", c.shown_dir, c.why)});
  }
  EXPECT_EQ(ws.projects.size(), 1u);
}

// A directory registered under one root cannot be registered under another: an error, not
// an abort, since the second root may come from a stored baseline.
TEST_F(WorkspaceTest, DirectoryUnderASecondRootIsAnError) {
  const auto start = tmp.path() / "proj";
  project_file(start, "project:\n  uri: u.example/o/proj\n");
  Workspace ws = create(start);
  // Same directory, different identity: a path root instead of the URI root already registered.
  auto again = std::make_shared<const Project>(
      Project::create(ProjectConfig{}, start, LogicalRoot::project_path(start), std::nullopt));
  try {
    ws.add_project_inner(again);
    FAIL() << "registered";
  } catch (const IoError& e) {
    EXPECT_EQ(e.code(), IoErrorKind::Other);
    EXPECT_EQ(e.message(), fmt::format("Cannot register ProjectPath({0}) at {0}: the directory is already registered as "
                                       "ProjectUri(u.example/o/proj)",
                                       start.string()));
  }
  log::CaptureSink logs;
  // The same conflict reached through ensure_root() is logged and returned as false instead of
  // thrown.
  EXPECT_FALSE(ws.ensure_root(intern(LogicalRoot::project_path(start)), ""));
  ASSERT_EQ(logs.messages(log::Level::Error).size(), 1u);
  EXPECT_TRUE(logs.messages(log::Level::Error)[0].starts_with("Cannot register path project: Cannot register"));
  // The refused registration must leave both the list and the index by root as they were.
  EXPECT_EQ(ws.projects.size(), 1u);
  EXPECT_EQ(ws.projects_by_root.size(), 1u);
}

TEST_F(WorkspaceTest, EnsureDirInProject) {
  const auto start = tmp.path() / "proj";
  project_file(start, "project:\n  uri: u.example/o/proj\n");
  Workspace ws = create(start);
  ws.ensure_dir_in_project(start / "src");  // already inside
  EXPECT_EQ(ws.projects.size(), 1u);

  const auto editable = tmp.path() / "editable";
  std::filesystem::create_directories(editable);
  log::CaptureSink logs;
  // Neither a project file nor a repository covers this directory, so it is registered under its
  // own path.
  ws.ensure_dir_in_project(editable);
  EXPECT_EQ(ws.resolve_path(editable.string()).root, intern(LogicalRoot::project_path(editable)));
  EXPECT_TRUE(has_message(logs, log::Level::Info,
                          fmt::format("Source dir {0} has no project config; registered ProjectPath({0})",
                                      editable.string())));

  const auto repo = tmp.path() / "lib";
  cli.init(repo, "https://forge/team/lib");
  std::filesystem::create_directories(repo / "src");
  // The search goes up from src to the repository root, so the project covers the whole repository
  // and not only src.
  ws.ensure_dir_in_project(repo / "src");
  EXPECT_EQ(ws.resolve_path((repo / "src/m.py").string()).root, uri_root("forge/team/lib"));
}

TEST_F(WorkspaceTest, DirHasProject) {
  const auto plain = tmp.path() / "plain";
  std::filesystem::create_directories(plain / "sub");
  EXPECT_FALSE(dir_has_project(plain / "sub"));
  // The text is no valid project config; the file's presence alone is what counts here.
  project_file(plain, "anything");
  // Parent directories are searched as well: the file is in plain, the question is about
  // plain/sub.
  EXPECT_TRUE(dir_has_project(plain / "sub"));
  const auto repo = tmp.path() / "repo";
  cli.init(repo, "https://forge/team/repo");
  // A repository without a project file counts too.
  EXPECT_TRUE(dir_has_project(repo));
}

TEST_F(WorkspaceTest, SaveWritesTheProjectFile) {
  const auto dir = tmp.path() / "p";
  std::filesystem::create_directories(dir);
  // The config starts empty; create() fills in the URI from the identity, which is what save()
  // then has to write.
  Project p = Project::create(ProjectConfig{}, dir, LogicalRoot::project_uri("u.example/o/p"), std::nullopt);
  log::CaptureSink logs;
  p.save();
  EXPECT_TRUE(has_message(logs, log::Level::Info, fmt::format("Saved config: {}", (dir / ".vorn/config.yaml").string())));
  Workspace ws = create(dir);
  // Reading the directory back gives the same root, so the saved file holds the full identity.
  EXPECT_EQ(ws.current_project->root, p.root);

  // A read-only checkout.
  if (::geteuid() != 0) {
    const auto ro = tmp.path() / "ro";
    std::filesystem::create_directories(ro);
    // Without the write bit, .vorn cannot be created inside. Root ignores these bits, hence the
    // check on the user id above.
    std::filesystem::permissions(ro, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    Project q = Project::create(ProjectConfig{}, ro, LogicalRoot::project_uri("u.example/o/ro"), std::nullopt);
    EXPECT_THROW(q.save(), Error);
  }
}

TEST_F(WorkspaceTest, StartDirThatCannotBeResolved) {
  try {
    create(tmp.path() / "missing");
    FAIL() << "created";
  } catch (const IoError& e) {
    EXPECT_EQ(e.code(), IoErrorKind::NotFound);
    // The message ends with the system's own text for error number 2, so the cause is kept and not
    // just the path.
    EXPECT_EQ(e.message(), fmt::format("Cannot resolve start dir {}: No such file or directory (os error 2)",
                                       (tmp.path() / "missing").string()));
  }
}

}  // namespace
}  // namespace vorn::env
