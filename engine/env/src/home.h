// Where environment homes live, which one a process uses, and how their env files read.
//
// The envs root is "$HOME/.vorn"; an environment with id X owns "<envs root>/X.env". None of
// these functions keeps state: every call reads the process environment and the disk anew.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vorn::env {

// An environment variable's value; unset and not-UTF-8 values are nothing.
std::optional<std::string> env_var(const char* name);
// Same, and an empty value is nothing as well (for variables that must carry a value).
std::optional<std::string> env_var_nonempty(const char* name);

// The user's home directory: `HOME` when set and not empty, else the password database.
// Throws IoError (NotFound) "Cannot determine home directory: set HOME or VORN_HOME", and
// IoError (InvalidInput) "HOME is not an absolute path …" for a relative `HOME`.
std::filesystem::path home_dir();

// "<home>/.vorn". Throws as `home_dir`.
std::filesystem::path envs_root();

// "<envs root>/<id>.env"; whether it exists is not looked at.
std::filesystem::path get_env_home_for(std::string_view id);

// `VORN_HOME` itself when it is set to a non-empty value (an empty one would put the role
// credentials in the working directory), else the home of `current_env_id`, else of "run".
std::filesystem::path get_env_home();

// The environment this process works in: `VORN_ENV`, else the id of `VORN_URL` when that
// environment has a home, else the only home, else the first compose one, the first local
// one, or the first of all.
std::optional<std::string> current_env_id();

// The id a service URL maps to: its authority without brackets, colons at the ends
// stripped and the others turned into "-" ("[::1]:29111" gives "1-29111").
std::string env_id_from_vorn_url(std::string_view url);

// Ids of every directory "<id>.env" in the envs root (symbolic links followed), sorted by
// bytes. An unreadable root gives none.
std::vector<std::string> list_envs();

using EnvMap = std::unordered_map<std::string, std::string>;

// The "key=value" lines of an env file, both sides trimmed; later keys win. Lines without
// "=" are ignored; there is no comment or quoting syntax. A missing, unreadable or
// non-UTF-8 file reads as empty.
EnvMap read_env_file(const std::filesystem::path& path);

// Parses env-file text (the body of `read_env_file`); the text must be valid UTF-8.
EnvMap parse_env_text(std::string_view text);

}  // namespace vorn::env
