/*
 * Turns the session's Python environment into JSON text and stores it, with an ignore file, in the
 * project's `.vorn` directory. `save` writes only when a current project with a configuration file
 * exists; it may save the project first, then the JSON, then the ignore file. Write errors of the
 * program's own type end as warnings and do not reach the caller.
 */
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/log.h"
#include "base/utf8.h"
#include "env/atomic_write.h"
#include "py_source/py_session.h"

namespace vorn::py_source {

namespace {
constexpr std::string_view kPySessionConfigLog = "py::config";
constexpr std::string_view kGitignore = "/venv.json\n/.gitignore\n";
}  // namespace

std::string PySessionConfig::venv_json() const {
  // The ordered type keeps keys as inserted; plain `nlohmann::json` would sort them by name.
  nlohmann::ordered_json j;
  // Paths are bytes; JSON text must be UTF-8.
  j["dir"] = utf8_lossy(venv.dir.native());
  nlohmann::ordered_json dirs = nlohmann::ordered_json::array();
  for (const auto& d : venv.last_import_dirs) dirs.push_back(utf8_lossy(d.native()));
  j["last_import_dirs"] = std::move(dirs);
  // The array of three numbers becomes a JSON array: the default gives [3, 11, 0].
  j["python_version"] = venv.python_version;
  nlohmann::ordered_json exts = nlohmann::ordered_json::array();
  for (const auto& e : venv.bin_exts) exts.push_back(utf8_lossy(e));
  j["bin_exts"] = std::move(exts);
  return j.dump(2);
}

void PySessionConfig::save(const env::Workspace& workspace) const {
  if (!workspace.current_project) return;
  const env::Project& project = *workspace.current_project;
  const std::filesystem::path dir = project.dir / ".vorn";
  struct stat st;
  // Any `stat` failure, not only a missing file, ends the save silently.
  if (::stat((dir / "config.yaml").c_str(), &st) != 0) return;
  if (project.root->tag() == lpath::RootTag::ProjectUri) {
    try {
      project.save();
    } catch (const vorn::Error& e) {
      // A failed project save does not stop the environment from being written.
      log::warn(kPySessionConfigLog, "Failed to save project config: {}", e.chain());
    }
  }
  // Replaced, not rewritten in place: concurrent sessions never leave a torn file.
  const std::filesystem::path venv_path = dir / "venv.json";
  try {
    env::atomic_write(venv_path, venv_json());
  } catch (const vorn::Error& e) {
    log::warn(kPySessionConfigLog, "Cannot write {}: {}", utf8_lossy(venv_path.native()), e.chain());
    // Leaves the ignore file unwritten and skips the success message below.
    return;
  }
  const std::filesystem::path gitignore = dir / ".gitignore";
  try {
    env::atomic_write(gitignore, kGitignore);
  } catch (const vorn::Error& e) {
    log::warn(kPySessionConfigLog, "Cannot write {}: {}", utf8_lossy(gitignore.native()), e.chain());
  }
  log::info(kPySessionConfigLog, "Saved venv: {}", utf8_lossy(venv_path.native()));
}

}  // namespace vorn::py_source
