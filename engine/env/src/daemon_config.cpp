/*
 * Turns YAML text into a DaemonConfig, from the local home's daemon.yaml or from a given string;
 * EnvConfig::new_local takes its ports from the file form.
 */
#include "env/daemon_config.h"

#include <sys/stat.h>

#include "base/log.h"
#include "env/home.h"
#include "yaml/rich_yaml.h"

namespace vorn::env {

DaemonConfig DaemonConfig::prepare() {
  std::filesystem::path path = get_env_home_for("local") / "daemon.yaml";
  struct stat st;
  // stat follows symbolic links, so a dangling link gives the defaults too.
  if (::stat(path.c_str(), &st) != 0) {
    log::info("env::daemon", "No daemon config at {}, using defaults", path.string());
    return DaemonConfig{};
  }
  log::info("env::daemon", "Loading daemon config from {}", path.string());
  return yaml::rich_yaml::from_file<DaemonConfig>(path).value;
}

DaemonConfig DaemonConfig::from_text(std::string_view text) {
  yaml::Metadata metadata;
  return yaml::Deserializer(yaml::Parser::parse(text, metadata)).read<DaemonConfig>();
}

}  // namespace vorn::env
