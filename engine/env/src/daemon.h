// Making sure the local daemon runs: the pid file, the health check and the start through
// the `qk` launcher.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::env {

struct TlsClientConfig;

// Starts the local daemon when the current environment is the local one (or none) and it
// does not answer. Throws vorn::Error with the failure's message.
void ensure_daemon();

// Whether "{web_addr}/health" answers at all (any status); a hung service counts as down
// after 1 s. `tls`: the settings an https address is reached with (null: the system's roots).
bool check_health(std::string_view web_addr, std::shared_ptr<const TlsClientConfig> tls = nullptr);

// The pid in the file when a process with it lives. 0, values beyond the system's pid
// limit and text other than a decimal number are no pid.
std::optional<pid_t> read_live_pid(const std::filesystem::path& pid_file);

// The launcher: "qk" in each PATH entry, then "vorn-qk" in each, then both names next to
// the module (`module_dir`), then in "$HOME/.local/bin". Unset inputs skip their candidates.
// Never a path fixed at build time: a build tree in a shared place may hold anyone's file.
std::optional<std::filesystem::path> find_qk(const std::optional<std::string>& path_var,
                                             const std::optional<std::filesystem::path>& module_dir,
                                             const std::optional<std::filesystem::path>& home);

// The directory of the loaded file that holds the engine (the installed extension module).
std::optional<std::filesystem::path> module_dir();

// Limits of a start: the launcher's own run, then the wait for the daemon. `qk` waits while
// the daemon's start goes on (minutes on a loaded machine) and stops it when it gives up; this
// bound only catches a launcher that hangs itself.
inline constexpr int kLauncherTimeoutSeconds = 360;
inline constexpr int kStartTimeoutSeconds = 10;

// Runs "<qk> daemon up --bg" with null standard input and output, its error output kept,
// and no other inherited descriptor, and waits for it; after `timeout_seconds` it is killed.
// Throws vorn::Error unless it exits with status 0 (with the first line of its error output).
void launch_qk(const std::filesystem::path& qk, int timeout_seconds = kLauncherTimeoutSeconds);

}  // namespace vorn::env
