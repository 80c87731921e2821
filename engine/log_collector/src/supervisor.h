// What supervisord tells about its programs: the process list over its XML-RPC socket, the
// spawn lines of its own log and the names of the log files it makes for a program's output.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::log_collector::supervisor {

struct ProcInfo {
  std::string name;
  uint32_t pid = 0;  // never 0
  int64_t start = 0;
  std::string stdout_logfile;
  std::string stderr_logfile;
  friend bool operator==(const ProcInfo&, const ProcInfo&) = default;
};

struct Settings {
  // Read in order; the socket is the "file" of their [unix_http_server] section.
  std::vector<std::string> config_files = {"/etc/supervisor/supervisord.conf", "/etc/supervisord.conf"};
  // The first existing one is used when no configuration names a socket.
  std::vector<std::string> fallback_sockets = {"/tmp/supervisor.sock", "/var/run/supervisor.sock",
                                               "/run/supervisor.sock"};
  std::chrono::milliseconds io_timeout{5000};
  // The whole answer: a server that keeps talking is cut off here.
  std::chrono::milliseconds answer_deadline{10000};
  size_t max_answer_bytes = 16u << 20;
};

// The socket the configuration files or the fallbacks give; none when there is none.
std::optional<std::string> find_socket(const Settings& settings = {});

// supervisor.getAllProcessInfo; none when supervisord cannot be reached or the answer is cut
// off by the limits.
std::optional<std::vector<ProcInfo>> all_process_info(const Settings& settings = {});

// The structures of an XML-RPC answer that have a name and a non-zero pid.
std::vector<ProcInfo> parse_process_info(std::string_view response);

// "spawned: 'web' with pid 4242" anywhere in the line.
std::optional<std::pair<std::string, uint32_t>> spawn_event(std::string_view line);

// "web-stdout---supervisor-bfjbfxif.log" (any directory) gives "web".
std::optional<std::string> program_of_auto_log(std::string_view path);

// Decimal, an optional leading '+'; none when empty, not digits or too large.
std::optional<uint32_t> parse_u32(std::string_view text);

}  // namespace vorn::log_collector::supervisor
