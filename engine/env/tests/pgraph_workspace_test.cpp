// Module sources as loaded: from the repository's blob when it has the recorded content,
// else from disk.
#include "env/pgraph_workspace.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "env_fixture.h"
#include "env/workspace.h"
#include "pgraph/core_pgraph.h"
#include "pgraph/source_file.h"
#include "pgraph/job_ref.h"
#include "pgraph/module.h"

namespace vorn::env {
namespace {

using graph_serde::StableAlloc;
using lpath::LogicalRoot;
using lpath::LogicalRootRef;
using testing::GitCli;
using testing::TempDir;

class PGraphWorkspaceTest : public ::testing::Test {
 protected:
  // A source module at `rel` under `root` whose content at load time was `content`.
  const pgraph::SourceModuleCore& module(LogicalRootRef root, const std::string& rel, std::string_view content) {
    StableAlloc& a = *arena;
    pgraph::ModuleInit init = pgraph::ModuleInit::with_alloc({"m", nullptr, 0}, a);
    pgraph::ModuleCore& core = a.alloc(
        pgraph::ModuleCore::create(a, init, {root, rel}, pgraph::ModuleHash::create(*root, rel, content)));
    return *graph.modules.push_box(pgraph::SourceModuleCore::create(
        a, &core, pgraph::SourceOffset(static_cast<uint32_t>(content.size())), 1, pgraph::GitHash::blob(content)));
  }

  static std::optional<std::string> text(const std::optional<pgraph::SourceFile>& f) {
    if (!f) return std::nullopt;
    return f->text();
  }

  TempDir tmp;
  GitCli cli{tmp.path() / "home"};
  graph_serde::StableAllocRef arena = StableAlloc::create();
  pgraph::CorePGraph graph = pgraph::CorePGraph::create(*arena, pgraph::JobRef{});
};

TEST_F(PGraphWorkspaceTest, BlobsDiskAndTwoRepositories) {
  const auto app = tmp.path() / "app";
  cli.init(app, "https://forge/team/app");
  cli.commit(app, "pkg/m.py", "x = 1\n");
  testing::write_file(app / "pkg/m.py", "x = 2\ny = 3\n");  // changed after the run loaded it
  testing::write_file(app / "new.py", "fresh\n");          // never committed
  cli.commit(app, "bin.dat", "\xff\xfe");

  const auto lib = tmp.path() / "lib";
  cli.init(lib, "https://forge/team/lib");
  cli.commit(lib, "src/l.py", "lib = 1\n");
  std::filesystem::remove(lib / "src/l.py");  // only the blob has it now

  const auto plain = tmp.path() / "plain";
  testing::write_file(plain / "p.py", "plain\n");

  Workspace ws = Workspace::create(app, CiMeta{});
  ws.ensure_dir_in_project(lib / "src");
  ws.ensure_dir_in_project(plain);
  LogicalRootRef app_root = ws.current_project->root;
  LogicalRootRef lib_root = ws.resolve_path((lib / "src").string()).root;
  LogicalRootRef plain_root = ws.resolve_path(plain.string()).root;
  LogicalRootRef ext_root = ws.ensure_external_dir(tmp.path() / "site");
  testing::write_file(tmp.path() / "site/ext.py", "ext\n");
  LogicalRootRef unknown = lpath::LogicalRootRegistry::get().intern(LogicalRoot::project_uri("forge/team/unknown"));

  const auto& loaded = module(app_root, "pkg/m.py", "x = 1\n");
  const auto& uncommitted = module(app_root, "new.py", "fresh\n");
  const auto& binary = module(app_root, "bin.dat", "\xff\xfe");
  const auto& in_lib = module(lib_root, "src/l.py", "lib = 1\n");
  const auto& in_plain = module(plain_root, "p.py", "plain\n");
  const auto& external = module(ext_root, "ext.py", "ext\n");
  const auto& lost = module(unknown, "u.py", "u\n");
  const auto& missing = module(plain_root, "gone.py", "gone\n");

  log::CaptureSink logs;
  PGraphWorkspace pws = PGraphWorkspace::create(ws, graph);
  EXPECT_TRUE(pws.repos.at(app_root));
  EXPECT_TRUE(pws.repos.at(lib_root));
  EXPECT_FALSE(pws.repos.at(plain_root));
  EXPECT_FALSE(pws.repos.at(ext_root));
  EXPECT_FALSE(pws.repos.at(unknown));
  const auto warnings = logs.messages(log::Level::Warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with(fmt::format("No git repo at {} (ProjectPath({})): ", plain.string(), plain.string())))
      << warnings[0];

  std::optional<pgraph::SourceFile> f = pws.load_module_source(ws, loaded);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text(), "x = 1\n");  // the committed blob, not the changed file
  EXPECT_EQ(f->path(), app / "pkg/m.py");
  EXPECT_EQ(text(pws.load_module_source(ws, uncommitted)), "fresh\n");
  EXPECT_EQ(text(pws.load_module_source(ws, in_lib)), "lib = 1\n");
  EXPECT_EQ(text(pws.load_module_source(ws, in_plain)), "plain\n");
  EXPECT_EQ(text(pws.load_module_source(ws, external)), "ext\n");
  EXPECT_EQ(text(pws.load_module_source(ws, lost)), std::nullopt);

  log::CaptureSink more;
  EXPECT_EQ(text(pws.load_module_source(ws, binary)), std::nullopt);
  EXPECT_EQ(text(pws.load_module_source(ws, missing)), std::nullopt);
  const auto w = more.messages(log::Level::Warning);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], fmt::format("Source of {} is not valid UTF-8: invalid utf-8 sequence at byte 0", (app / "bin.dat").string()));
  EXPECT_TRUE(w[1].starts_with(fmt::format("Cannot read source {}: ", (plain / "gone.py").string()))) << w[1];
}

}  // namespace
}  // namespace vorn::env
