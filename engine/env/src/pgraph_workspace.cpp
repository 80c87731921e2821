/*
 * Recovers the text of source modules by content hash, so that later edits on disk do not change
 * what is returned. First a map from each module root to its Git repository is built, with an
 * empty entry where there is none. Loading a module then looks up its blob through that map and
 * reads the working file when no blob is found. Problems with a repository or a source are logged
 * as warnings, and the caller gets an empty result.
 */
#include "env/pgraph_workspace.h"

#include "base/file_io.h"
#include "base/log.h"
#include "base/utf8.h"
#include "env/workspace.h"
#include "pgraph/core_pgraph.h"
#include "pgraph/source_file.h"

namespace vorn::env {

namespace {

constexpr std::string_view kPgraphWorkspaceLog = "pgraph_workspace";

// Discovery walks up from dir through its parents, across file-system boundaries, so a project in
// a subdirectory finds the enclosing repository. The buffer is disposed of on success and failure
// alike.
std::optional<git::Repository> discover_repository(const std::filesystem::path& dir, lpath::LogicalRootRef root) {
  git::ensure_init();
  git_buf found = GIT_BUF_INIT;
  git_repository* repo = nullptr;
  int rc = git_repository_discover(&found, dir.c_str(), /*across_fs=*/1, /*ceiling_dirs=*/nullptr);
  if (rc == 0) rc = git_repository_open(&repo, found.ptr);
  git_buf_dispose(&found);
  if (rc != 0) {
    log::warn(kPgraphWorkspaceLog, "No git repo at {} ({}): {}", path_text(dir), root.display(), git::last_error_text());
    return std::nullopt;
  }
  return git::Repository(repo);
}

}  // namespace

PGraphWorkspace PGraphWorkspace::create(const Workspace& workspace, const pgraph::CorePGraph& graph) {
  PGraphWorkspace out;
  for (const auto& module : graph.modules) {
    lpath::LogicalRootRef root = module->inner->root;
    // Modules sharing a root cost one discovery. Failures are stored as empty entries too, so a
    // root without a repository is not searched, or warned about, again for its next module.
    if (out.repos.contains(root)) continue;
    std::optional<git::Repository> repo;
    if (auto it = workspace.projects_by_root.find(root); it != workspace.projects_by_root.end())
      repo = discover_repository(it->second->dir, root);
    out.repos.emplace(root, std::move(repo));
  }
  return out;
}

std::optional<pgraph::SourceFile> PGraphWorkspace::load_module_source(const Workspace& workspace,
                                                                      const pgraph::SourceModuleCore& module) {
  const pgraph::ModuleCore& core = *module.inner;
  std::optional<std::filesystem::path> dir = workspace.get_lpath(core.root);
  if (!dir) return std::nullopt;
  // Appending an empty path would add a trailing slash ("/p/mod.py" becoming "/p/mod.py/"), so a
  // root that is itself the module's file is used as it stands.
  std::filesystem::path path = core.rel_path.empty() ? *dir : *dir / core.rel_path;

  if (auto it = repos.find(core.root); it != repos.end() && it->second) {
    git_oid oid;
    git_blob* raw = nullptr;
    if (git_oid_fromraw(&oid, module.git_hash.bytes.data()) == 0 &&
        git_blob_lookup(&raw, it->second->get(), &oid) == 0) {
      git::Blob blob(raw);
      const auto* data = static_cast<const char*>(git_blob_rawcontent(blob.get()));
      // The raw content belongs to the blob, so it is copied before the blob goes out of scope.
      std::string text(data, static_cast<size_t>(git_blob_rawsize(blob.get())));
      size_t valid = utf8_valid_up_to({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
      // The bytes 'a', 'b', 0xFF give valid = 2 against a size of 3. A blob that was found but is
      // not UTF-8 ends the lookup; the file on disk is not tried.
      if (valid != text.size()) {
        log::warn(kPgraphWorkspaceLog, "Source of {} is not valid UTF-8: {}", path_text(path),
                  fmt::format("invalid utf-8 sequence at byte {}", valid));
        return std::nullopt;
      }
      return pgraph::SourceFile::from_text(std::move(path), std::move(text));
    }
  }
  // Reached when the root has no repository or the repository lacks the blob, as for an edit never
  // added to Git. The text is then whatever the file holds now.
  try {
    return pgraph::SourceFile::create(path);
  } catch (const Error& e) {
    log::warn(kPgraphWorkspaceLog, "Cannot read source {}: {}", path_text(path), e);
    return std::nullopt;
  }
}

}  // namespace vorn::env
