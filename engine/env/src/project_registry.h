// The user's project registry: `projects.json` in the envs root, mapping each recorded
// project URI to its checkout directory on this machine. Recording is best effort.
//
// Updates run under an exclusive flock of the registry file and replace the file by a
// rename; readers take no lock. Because the rename replaces the locked file, an updater
// that waited for the lock checks after taking it that it holds the file now at the path
// (same device and inode), and otherwise opens and locks again.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "env/workspace.h"

namespace vorn::env {

struct ProjectRegistry {
  std::map<std::string, std::string> by_uri;  // project URI -> directory

  // Parses the file's text; throws vorn::Error with the parse error's text (a second
  // "by_uri" gives "duplicate field `by_uri`").
  static ProjectRegistry parse(std::string_view text);
  // The two-space pretty-printed form, without a final newline. Throws vorn::Error for a
  // text that is not valid UTF-8.
  std::string dump() const;
};

// The registry at `path` (the envs root's "projects.json" by default); empty on any problem,
// with a warning for a corrupt file.
ProjectRegistry read_registry();
ProjectRegistry read_registry_at(const std::filesystem::path& path);

// Records a URI-identified project that has a project file with a `uri`; never fails
// (failures are logged as warnings).
void record_project(const Project& project);
void record_project_at(const std::filesystem::path& path, const Project& project);

// The locked read-modify-write of one entry. Throws IoError; a corrupt registry is never
// overwritten.
void upsert_entry(const std::filesystem::path& path, std::string_view uri, const std::filesystem::path& dir);

// The envs root's "projects.json".
std::filesystem::path registry_path();

}  // namespace vorn::env
