#include "env/daemon.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "env/env_config.h"
#include "env/home.h"
#include "env/http_client.h"
#include "env/tls_config.h"

extern char** environ;

namespace vorn::env {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kDaemonLog = "env::daemon";
constexpr std::string_view kInstallHint =
    "Install the VORN command-line tools so that `qk` (or `vorn-qk`) is on PATH, next to the vorn module or in "
    "~/.local/bin.";

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The largest pid the kernel hands out, plus one.
uint64_t pid_limit() {
  try {
    std::string text = read_file("/proc/sys/kernel/pid_max");
    uint64_t v = 0;
    auto [_, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc() && v > 0) return v;
  } catch (const IoError&) {
  }
  return 1u << 22;  // the kernel's upper bound for pid_max
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("wait status: {}", status);
}

// The line that says why, of what a child wrote to `fd` (a file from its start): its first
// line that is not blank, or for a Python traceback the exception's line; cut at 1000
// bytes; as text, whatever the bytes.
std::string said_line_of(int fd) {
  std::string text(1 << 16, '\0');
  ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  std::vector<std::string_view> lines;
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.find_first_not_of(" \t") != std::string_view::npos) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (lines.empty()) return {};
  std::string_view said = lines.front();
  if (said.starts_with("Traceback (most recent call last)")) {
    // The exception: the traceback's last line not indented.
    for (std::string_view line : lines)
      if (line.front() != ' ' && line.front() != '\t') said = line;
  }
  return utf8_lossy(said.substr(0, 1000));
}

}  // namespace

void launch_qk(const fs::path& qk, int timeout_seconds) {
  // qk's error output says why a start failed (the daemon's log names the cause, not us).
  UniqueFd err(::memfd_create("qk-stderr", MFD_CLOEXEC));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) {
    if (fd == 2 && err) {
      posix_spawn_file_actions_adddup2(&actions, err.get(), 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string prog = qk.string();
  char* argv[] = {prog.data(), const_cast<char*>("daemon"), const_cast<char*>("up"), const_cast<char*>("--bg"), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw IoError(IoErrorKind::Other, io_error_from_errno(rc, "Failed to start qk daemon").message());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) throw io_error_from_errno(errno, "waiting for qk daemon up --bg");
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      throw Error(fmt::format("qk daemon up --bg did not finish within {}s and was killed", timeout_seconds));
    }
    std::this_thread::sleep_for(20ms);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string said = err ? said_line_of(err.get()) : std::string();
    throw Error(fmt::format("qk daemon up --bg exited with {}{}{}", describe_status(status), said.empty() ? "" : ": ",
                            said));
  }
}

bool check_health(std::string_view web_addr, std::shared_ptr<const TlsClientConfig> tls) {
  HttpSettings settings;
  settings.tls = std::move(tls);
  settings.timeout = 1s;
  settings.max_response_bytes = 1 << 16;
  std::string target = fmt::format("{}/health", web_addr);
  try {
    HttpClient client(std::move(settings));
    client.send(HttpRequest{"GET", Url::parse(target), {}, {}});
    return true;
  } catch (const IoError& e) {
    // A body beyond the cap is still an answer.
    if (e.code() == IoErrorKind::InvalidData) return true;
    log::debug(kDaemonLog, "Health check failed: {}", e.message());
    return false;
  }
}

std::optional<pid_t> read_live_pid(const fs::path& pid_file) {
  std::string text;
  try {
    text = read_file(pid_file);
  } catch (const IoError&) {
    return std::nullopt;
  }
  auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::string_view v(text);
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  if (v.starts_with('+')) v.remove_prefix(1);
  uint32_t pid = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), pid);
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return std::nullopt;
  // kill(0) signals our own group and kill(-1) everyone: neither is a daemon.
  if (pid == 0 || pid >= pid_limit()) return std::nullopt;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

std::optional<fs::path> find_qk(const std::optional<std::string>& path_var, const std::optional<fs::path>& module_dir,
                                const std::optional<fs::path>& home) {
  if (path_var) {
    for (std::string_view name : {"qk", "vorn-qk"}) {
      std::string_view rest = *path_var;
      for (;;) {
        size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        // An empty entry is the working directory, as the shell takes it.
        fs::path p = (dir.empty() ? fs::path(".") : fs::path(dir)) / name;
        if (regular_file(p)) return p;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
      }
    }
  }
  for (const auto& dir : {module_dir, home ? std::optional<fs::path>(*home / ".local" / "bin") : std::nullopt}) {
    if (!dir) continue;
    for (std::string_view name : {"qk", "vorn-qk"}) {
      fs::path p = *dir / name;
      if (regular_file(p)) return p;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> module_dir() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&module_dir), &info) == 0 || info.dli_fname == nullptr) return std::nullopt;
  std::error_code ec;
  fs::path file = fs::canonical(info.dli_fname, ec);
  if (ec || !file.has_parent_path()) return std::nullopt;
  return file.parent_path();
}

namespace {

// The daemon's web port answers. Over TLS the server must prove it is the home's own (a
// port taken by someone else while the daemon was down is no daemon of ours); the insecure
// opt-in leaves the identities in place, so plain HTTP is tried as well. `identity_error`
// gets why the client identity could not be loaded, when it could not.
bool local_daemon_answers(const EnvConfig& env, std::string* identity_error = nullptr) {
  if (!env.web_addr.starts_with("https://")) return check_health(env.web_addr);
  std::shared_ptr<const TlsClientConfig> tls;
  try {
    tls = TlsConfig::load(env.env_home / "collector" / "tls").client_config_to_web();
  } catch (const Error& e) {
    log::debug(kDaemonLog, "No client identity for the health check: {}", e.message());
    if (identity_error != nullptr) *identity_error = fmt::format("{:#}", e);
  }
  if (tls && check_health(env.web_addr, tls)) return true;
  return check_health("http://" + env.web_addr.substr(8));
}

// The file the daemon writes for its clients must describe it: one left damaged would fail
// every run's role load further on, with no word of what to do. The keys are those that load
// requires (`EnvConfig::from_env_file`), each of which a VORN_-prefixed variable may give.
void check_client_env(const fs::path& local_home) {
  fs::path file = local_home / "services-client.env";
  EnvMap m = read_env_file(file);
  for (const char* key : {"ENV_TYPE", "WEB_ADDR", "KV_ADDR"}) {
    if (m.contains(key) || env_var(fmt::format("VORN_{}", key).c_str())) continue;
    throw Error(fmt::format("{} has no {}; stop the local daemon (`qk daemon down`) and remove the file: the next run "
                            "writes it afresh",
                            file.string(), key));
  }
}

// The stores the daemon found damaged and set aside since the last run ("<path> <aside>" per
// line, written by the daemon): their baselines are gone, which the user hears of once.
void report_set_aside_stores(const fs::path& local_home) {
  const fs::path notice = local_home / "stores-set-aside";
  std::error_code size_ec;
  const uintmax_t size = fs::file_size(notice, size_ec);
  if (size_ec) return;  // none
  std::string text;
  try {
    // A line per store; a longer file is not the daemon's.
    if (size <= (1u << 16)) text = read_file(notice);
  } catch (const Error&) {
    return;  // unreadable: the daemon's log still says it
  }
  std::error_code ec;
  fs::remove(notice, ec);
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const size_t space = line.rfind(' ');
    if (space == std::string_view::npos || space == 0) continue;
    log::warn(kDaemonLog,
              "The local daemon found {} damaged and set it aside as {}: the baselines it held are gone, so every "
              "test runs this time",
              utf8_lossy(line.substr(0, space)), utf8_lossy(line.substr(space + 1)));
  }
}

}  // namespace

void ensure_daemon() {
  std::optional<std::string> id = current_env_id();
  if (id && *id != "local") return;
  fs::path local_home = get_env_home_for("local");
  fs::path pid_file = local_home / "daemon.pid";
  auto [env, daemon] = EnvConfig::new_local();
  std::error_code ec;
  if (fs::is_directory(local_home, ec) && read_live_pid(pid_file) && local_daemon_answers(env)) {
    check_client_env(local_home);
    report_set_aside_stores(local_home);
    log::info(kDaemonLog, "VORN daemon already running");
    return;
  }
  std::optional<std::string> path_var = env_var("PATH");
  std::optional<std::string> home_var = env_var("HOME");
  std::optional<fs::path> home;
  if (home_var) home = fs::path(*home_var);
  std::optional<fs::path> qk = find_qk(path_var, module_dir(), home);
  if (!qk) throw Error(fmt::format("VORN daemon is not running and no 'qk' binary found.\n{}", kInstallHint));
  fs::remove(pid_file, ec);
  log::debug(kDaemonLog, "Starting VORN daemon with {} daemon up --bg", qk->string());
  launch_qk(*qk);
  // The start may have made the credentials, and with them turned the web port to TLS.
  env = EnvConfig::new_local().first;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartTimeoutSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string identity_error;
    const bool live = read_live_pid(pid_file).has_value();
    if (live && local_daemon_answers(env, &identity_error)) {
      check_client_env(local_home);
      report_set_aside_stores(local_home);
      log::info(kDaemonLog, "VORN daemon started");
      return;
    }
    // `qk` returned once the daemon answered: waiting cannot mend an identity that does not load.
    if (live && !identity_error.empty()) {
      throw Error(fmt::format("Cannot load the engine's client identity: {}; stop the local daemon (`qk daemon down`) "
                              "and remove ca.crt, collector/tls, web/tls and kv/tls in {}: the next run makes new "
                              "credentials",
                              identity_error, local_home.string()));
    }
    std::this_thread::sleep_for(100ms);
  }
  throw Error(fmt::format("VORN daemon did not start within {}s. Check {} for details.", kStartTimeoutSeconds,
                          (local_home / "web" / "web.log").string()));
}

}  // namespace vorn::env
