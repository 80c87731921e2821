// Stand-in until the envs root lands; replaced by EnvConfig's envs root at merge.
#include <cstdlib>

#include "env/project_registry.h"

namespace vorn::env {

std::filesystem::path registry_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) throw Error("Cannot determine home directory: set HOME or VORN_HOME");
  return std::filesystem::path(home) / ".vorn" / "projects.json";
}

}  // namespace vorn::env
