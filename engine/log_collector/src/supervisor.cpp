/*
 * Finds supervisord's Unix socket, asks it for its processes over XML-RPC, and reads program names
 * and pids out of answers, log lines and log file names. `all_process_info` chains the steps:
 * `find_socket`, `request`, `parse_process_info`. `spawn_event` and `program_of_auto_log` stand
 * apart and work on text alone. Failures come back as an empty optional, so a missing or silent
 * supervisor is an ordinary result for the caller. Matching is done with expressions compiled
 * once, on first use.
 */
#include "log_collector/supervisor.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/error.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

namespace vorn::log_collector::supervisor {
namespace {

constexpr std::string_view kSupervisorLog = "log_collector";

// Latin-1 makes every byte one character, so input that is not valid UTF-8 can still be matched.
std::unique_ptr<re2::RE2> compile(std::string_view expr) {
  re2::RE2::Options opts;
  opts.set_encoding(re2::RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(expr.data(), expr.size()), opts);
  check(re->ok(), fmt::format("supervisor expression does not compile: {}", re->error()));
  return re;
}

const re2::RE2& spawned() {
  static const auto re = compile(R"(spawned: '(?P<prog>[^']+)' with pid (?P<pid>[0-9]+))");
  return *re;
}
// "web-stdout---supervisor-ab12.log" gives the program "web" and the stream "stdout". The part
// after "supervisor-" must hold no dot before ".log".
const re2::RE2& auto_log() {
  static const auto re = compile(R"(^(?P<prog>.+)-(?P<stream>stdout|stderr)---supervisor-[^.]+\.log$)");
  return *re;
}
// A value is either wrapped in one of three types or bare text. A member of another type, such as
// an array, does not match and is passed over by the unanchored search.
const re2::RE2& member() {
  static const auto re = compile(
      R"(<member>[ \t\r\n]*<name>(?P<name>[^<]*)</name>[ \t\r\n]*<value>[ \t\r\n]*(?:<(?P<typ>string|int|boolean)>(?P<val>[^<]*)</(?:string|int|boolean)>|(?P<bare>[^<]*))[ \t\r\n]*</value>)");
  return *re;
}

int group(const re2::RE2& re, const char* name) { return re.NamedCapturingGroups().at(name); }

std::string_view sv(re2::StringPiece p) { return std::string_view(p.data(), p.size()); }

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<int64_t> parse_i64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) neg = s[0] == '-', s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Keeps the next step inside 64 bits: 2^63 / 10 is 922337203685477580, and ten times that plus
    // 9 is still far below 2^64.
    if (v > (uint64_t{1} << 63) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // The negative side reaches one further: "-9223372036854775808" is accepted, the same digits
  // without the sign are not.
  if (v > (uint64_t{1} << 63) - (neg ? 0 : 1)) return std::nullopt;
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// `NotFound` moves on to the next configuration file; `Stop` ends the whole search, fallback
// sockets included.
enum class Discovery { NotFound, Found, Stop };

// One configuration file's [unix_http_server] "file" setting.
Discovery socket_of_config(const std::string& path, std::string& out) {
  // Read whole (close-on-exec, as every descriptor of ours), then parsed.
  std::istringstream in;
  try {
    in.str(read_file(path));
  } catch (const IoError&) {
    return Discovery::NotFound;
  }
  std::string raw;
  bool in_section = false;
  while (std::getline(in, raw)) {
    std::string_view line = trim(raw);
    if (line.empty()) continue;
    if (line.front() == '[') {
      // Any other section header switches this off again, so a "file" key elsewhere is ignored.
      in_section = line.starts_with("[unix_http_server]");
      continue;
    }
    if (!in_section || !line.starts_with("file")) continue;
    std::string_view rest = trim(line.substr(4));
    if (!rest.starts_with('=')) return Discovery::Stop;
    std::string_view value = rest.substr(1);
    // Cuts a trailing comment: "file = /run/s.sock ; main" leaves "/run/s.sock". A path that does
    // not exist is passed over and the scan goes on.
    value = trim(value.substr(0, value.find(';')));
    std::error_code ec;
    if (!value.empty() && std::filesystem::exists(std::string(value), ec)) {
      out = std::string(value);
      return Discovery::Found;
    }
  }
  return Discovery::NotFound;
}

std::optional<std::string> request(const std::string& socket_path, const Settings& s) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero, which comes from the zeroed `addr`.
  if (socket_path.size() >= sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  timeval tv{};
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
  tv.tv_sec = static_cast<time_t>(s.io_timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(s.io_timeout.count() % 1000 * 1000);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return std::nullopt;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  static constexpr std::string_view kBody =
      "<?xml version='1.0'?><methodCall><methodName>supervisor.getAllProcessInfo</methodName><params></params>"
      "</methodCall>";
  std::string req = fmt::format(
      "POST /RPC2 HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/xml\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      kBody.size(), kBody);
  for (size_t done = 0; done < req.size();) {
    // Without MSG_NOSIGNAL, a peer that has closed the connection would raise SIGPIPE and could
    // end the process. A send may take part of the request, hence the loop.
    ssize_t n = ::send(fd.get(), req.data() + done, req.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<size_t>(n);
  }
  // Two limits apply: `io_timeout` bounds each wait for data, `answer_deadline` the whole answer,
  // so a peer sending a byte at a time cannot hold the thread indefinitely.
  auto deadline = std::chrono::steady_clock::now() + s.answer_deadline;
  std::string answer;
  char buf[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min(left, s.io_timeout).count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // The request asks for "Connection: close", so end of file marks the end of the answer. The
    // HTTP headers stay in the text; the parser looks only for the structs.
    if (n == 0) break;
    // Checked before appending, so the answer never grows past the limit.
    if (answer.size() + static_cast<size_t>(n) > s.max_answer_bytes) return std::nullopt;
    answer.append(buf, static_cast<size_t>(n));
  }
  return answer;
}

}  // namespace

std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps `v` small enough that the 64-bit step cannot overflow,
    // however long the input.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

std::optional<std::string> find_socket(const Settings& settings) {
  for (const std::string& cfg : settings.config_files) {
    std::string found;
    switch (socket_of_config(cfg, found)) {
      case Discovery::Found: return found;
      case Discovery::Stop: return std::nullopt;
      case Discovery::NotFound: break;
    }
  }
  for (const std::string& sock : settings.fallback_sockets) {
    std::error_code ec;
    if (std::filesystem::exists(sock, ec)) return sock;
  }
  return std::nullopt;
}

// An empty optional means no socket or no complete answer; an empty vector means that the answer
// listed no process with a usable name and pid.
std::optional<std::vector<ProcInfo>> all_process_info(const Settings& settings) {
  auto sock = find_socket(settings);
  if (!sock) return std::nullopt;
  auto answer = request(*sock, settings);
  if (!answer) return std::nullopt;
  log::debug(kSupervisorLog, "supervisor getAllProcessInfo: {} bytes", answer->size());
  return parse_process_info(*answer);
}

std::vector<ProcInfo> parse_process_info(std::string_view response) {
  const re2::RE2& re = member();
  static const int g_name = group(re, "name"), g_typ = group(re, "typ"), g_val = group(re, "val"),
                   g_bare = group(re, "bare");
  // The whole match counts as group 0, so the four named groups make 5; `g` below must have at
  // least that many slots.
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<ProcInfo> out;
  size_t at = response.find("<struct>");
  while (at != std::string_view::npos) {
    std::string_view piece = response.substr(at + 8);
    size_t next = piece.find("<struct>");
    // Moves on before the struct is parsed, so the `continue` below cannot loop forever. With
    // "<struct>" at 10 the piece starts at 18; a next one 100 bytes into it sets `at` to 118.
    at = next == std::string_view::npos ? next : at + 8 + next;
    piece = piece.substr(0, piece.find("</struct>"));
    std::vector<std::pair<std::string_view, std::string_view>> members;
    re2::StringPiece text(piece.data(), piece.size());
    re2::StringPiece g[6];
    size_t pos = 0;
    while (pos <= piece.size() && re.Match(text, pos, piece.size(), re2::RE2::UNANCHORED, g, n)) {
      std::string_view name = sv(g[g_name]);
      // A group that took no part in the match has a null data pointer, which tells a bare value
      // from a typed one that is empty.
      std::string_view value = g[g_typ].data() ? sv(g[g_val]) : sv(g[g_bare]);
      bool replaced = false;
      for (auto& m : members)
        if (m.first == name) m.second = value, replaced = true;
      // A repeated name keeps its last value. The views point into `response` and are copied only
      // into the finished `ProcInfo`.
      if (!replaced) members.emplace_back(name, value);
      size_t end = static_cast<size_t>(g[0].data() - piece.data()) + g[0].size();
      // Always advances by at least one byte, so the loop ends.
      pos = end > pos ? end : pos + 1;
    }
    auto get = [&](std::string_view key) -> std::optional<std::string_view> {
      for (auto& m : members)
        if (m.first == key) return m.second;
      return std::nullopt;
    };
    auto name = get("name");
    auto pid_text = get("pid");
    auto pid = pid_text ? parse_u32(*pid_text) : std::nullopt;
    // Supervisord reports pid 0 for a process that is not running. Structs without a name or a
    // readable pid, such as a fault answer, are dropped here too.
    if (!name || !pid || *pid == 0) continue;
    ProcInfo p;
    p.name = std::string(*name);
    p.pid = *pid;
    if (auto st = get("start")) p.start = parse_i64(*st).value_or(0);
    if (auto f = get("stdout_logfile")) p.stdout_logfile = std::string(*f);
    if (auto f = get("stderr_logfile")) p.stderr_logfile = std::string(*f);
    out.push_back(std::move(p));
  }
  return out;
}

std::optional<std::pair<std::string, uint32_t>> spawn_event(std::string_view line) {
  const re2::RE2& re = spawned();
  static const int g_prog = group(re, "prog"), g_pid = group(re, "pid");
  re2::StringPiece g[3];
  if (!re.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), re2::RE2::UNANCHORED, g, 3))
    return std::nullopt;
  // The expression accepts any number of digits; a pid beyond 32 bits is refused here.
  auto pid = parse_u32(sv(g[g_pid]));
  if (!pid) return std::nullopt;
  return std::pair{std::string(sv(g[g_prog])), *pid};
}

std::optional<std::string> program_of_auto_log(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A path ending in '/' has no file name. UTF-8 is checked here because the Latin-1 expression
  // would accept any bytes.
  if (name.empty() || name == "." || name == ".." || !utf8_valid(name)) return std::nullopt;
  const re2::RE2& re = auto_log();
  static const int g_prog = group(re, "prog");
  re2::StringPiece g[3];
  if (!re.Match(re2::StringPiece(name.data(), name.size()), 0, name.size(), re2::RE2::UNANCHORED, g, 3))
    return std::nullopt;
  return std::string(sv(g[g_prog]));
}

}  // namespace vorn::log_collector::supervisor
